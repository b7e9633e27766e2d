// One pass over a JSON text from the network: the grammar (strict: one value and nothing after
// it but blanks), UTF-8, the nesting depth and duplicate keys are checked while the values are
// written to a flat list in text order (a tape). Nothing is built per value on the heap; a
// string's text is decoded only when it holds escapes. Linear time, no recursion.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace intake {

enum class JsonKind : uint8_t { Null, False, True, Integer, Number, String, Object, Array };

// One value of the tape. An object is followed by its members, each a key (a String entry)
// and the key's value; an array by its items. `next` skips a value with all it holds.
struct JsonEntry {
    JsonKind kind = JsonKind::Null;
    uint32_t next = 0;   // index of the entry after this value and everything inside it
    uint32_t count = 0;  // members of an object, items of an array, characters of a string
    uint32_t begin = 0;  // the value's bytes in the text: [begin, end)
    uint32_t end = 0;
    std::string_view text;  // a string's or key's text, unescaped (points into the text or
                            // into the tape's own buffer)
    // Integer: a literal without fraction or exponent within int64_t; Number: any other
    // number, as the nearest double.
    int64_t integer = 0;
    double number = 0;
};

enum class JsonStatus { Ok, Invalid, TooDeep, DuplicateKey };

class JsonTape {
  public:
    // Reads the text onto the tape (the previous contents are dropped). The first fault in
    // text order decides the status; the entries are meaningful only with Ok. A UTF-8 byte
    // order mark before the value is skipped.
    JsonStatus read(std::string_view text, int max_depth);

    const JsonEntry& operator[](uint32_t index) const { return entries_[index]; }
    uint32_t size() const { return static_cast<uint32_t>(entries_.size()); }

    // The value of an object's member, or 0 when the object (at index) has no such key or is
    // not an object. (Index 0 is the root, never a member.)
    uint32_t member(uint32_t object, std::string_view key) const;

    // The buffers are kept between reads, so that one tape per thread reads request after
    // request without allocating; this gives back what an unusually large text took.
    void trim();

  private:
    bool read_string(std::string_view text, size_t& at, JsonEntry& entry);
    bool read_number(std::string_view text, size_t& at, JsonEntry& entry);
    bool is_new_key(int depth, std::string_view key);

    std::vector<JsonEntry> entries_;
    std::string unescaped_;  // the texts of strings that held escapes
    std::string number_;     // a number's literal, when the nearest double is worked out
    std::vector<uint32_t> open_;
    // The keys of each open object, searched one by one while there are few; past that, an
    // ordered set (a hash set's time could be driven quadratic by keys chosen to collide).
    std::vector<std::vector<std::string_view>> keys_;
    std::vector<std::set<std::string_view>> key_sets_;
};

}  // namespace intake

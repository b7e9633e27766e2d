// The one form of a route's path, in every route table of the service: literal segments,
// parameters written {name} (each with its own validator and its own 404 code), or a prefix
// ending in '*' ("/descargas/*"; "/*": every path; "*": every target). A pattern is matched
// against the path alone; the query is the handler's.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// What may stand in a parameter's place, and the refusal when a segment cannot be one.
struct PathParameter {
    std::string_view name;  // "case" for {case}
    bool (*valid)(std::string_view segment);
    const char* refusal;  // the 404's error code
};

// A matched path's parameters, read by name.
class PathArgs {
  public:
    // The segment that stood for {name}; empty when the pattern has no such parameter.
    const std::string& param(std::string_view name) const;
    void add(std::string_view name, std::string_view value);
    size_t size() const { return values_.size(); }

  private:
    std::vector<std::pair<std::string, std::string>> values_;
};

class PathPattern {
  public:
    // Every {name} must be among the parameters (an unknown one never matches).
    PathPattern(std::string text,  // NOLINT: implicit
                const std::vector<PathParameter>* parameters = nullptr);
    PathPattern(const char* text) : PathPattern(std::string(text)) {}  // NOLINT: implicit

    const std::string& text() const { return text_; }
    bool is_prefix() const { return prefix_; }

    // How a path meets the pattern.
    struct Walk {
        bool matches = false;  // the whole path, with every parameter valid
        // The path has the pattern's shape: its literals and number of segments, whatever
        // stands in a parameter's place.
        bool shaped = false;
        // The literal segments agree as far as both go (the path runs along the pattern):
        // a shorter or longer path of the same beginning.
        bool along = false;
        // Along the way, the first parameter whose segment cannot be one (its 404 code).
        const char* refusal = nullptr;
    };
    // args (may be null) receives the parameters when the path has the pattern's shape.
    Walk walk(std::string_view path, PathArgs* args = nullptr) const;
    bool matches(std::string_view path, PathArgs* args = nullptr) const {
        return walk(path, args).matches;
    }

  private:
    struct Segment {
        std::string literal;
        const PathParameter* parameter = nullptr;  // a {name}
    };
    std::string text_;
    bool prefix_ = false;
    bool literal_ = true;  // no parameter: compared as a whole
    std::vector<Segment> segments_;
};

}  // namespace http

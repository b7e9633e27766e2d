// Open connections of one listener: a cap on all of them and a cap per client address (by
// address_key), so that one client cannot take every slot. A slot is held by a
// ConnectionSlot for the connection's life and given back when it ends.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace http {

class ConnectionCounter;

// One admitted connection; gives its slot back when destroyed.
class ConnectionSlot {
  public:
    ConnectionSlot() = default;
    ConnectionSlot(ConnectionCounter* counter, std::string key)
        : counter_(counter), key_(std::move(key)) {}
    ConnectionSlot(ConnectionSlot&& other) noexcept;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot();
    explicit operator bool() const { return counter_ != nullptr; }

  private:
    ConnectionCounter* counter_ = nullptr;
    std::string key_;
};

class ConnectionCounter {
  public:
    // per_address 0: no cap per address.
    ConnectionCounter(uint64_t cap, uint64_t per_address) : cap_(cap), per_address_(per_address) {}

    enum class Refusal { None, Full, AddressFull };
    // A slot for a connection from the address key; exempt (a trusted proxy) counts only
    // against the listener's cap. An empty slot and the reason when there is no room.
    ConnectionSlot admit(const std::string& key, bool exempt, Refusal* refusal = nullptr);

    uint64_t open() const;
    uint64_t cap() const { return cap_; }

  private:
    friend class ConnectionSlot;
    void release(const std::string& key);

    const uint64_t cap_;
    const uint64_t per_address_;
    mutable std::mutex mutex_;
    uint64_t open_ = 0;
    // Open connections per address key; exempt connections are counted under "".
    std::unordered_map<std::string, uint64_t> by_address_;
};

}  // namespace http

#include "service/http/connection_counter.h"

namespace http {

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : counter_(other.counter_), key_(std::move(other.key_)) {
    other.counter_ = nullptr;
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        if (counter_) counter_->release(key_);
        counter_ = other.counter_;
        key_ = std::move(other.key_);
        other.counter_ = nullptr;
    }
    return *this;
}

ConnectionSlot::~ConnectionSlot() {
    if (counter_) counter_->release(key_);
}

ConnectionSlot ConnectionCounter::admit(const std::string& key, bool exempt, Refusal* refusal) {
    std::lock_guard<std::mutex> lock(mutex_);
    Refusal refused = Refusal::None;
    const std::string counted = exempt ? std::string() : key;
    if (open_ >= cap_) {
        refused = Refusal::Full;
    } else if (!exempt && per_address_ > 0) {
        const auto found = by_address_.find(counted);
        if (found != by_address_.end() && found->second >= per_address_) {
            refused = Refusal::AddressFull;
        }
    }
    if (refusal) *refusal = refused;
    if (refused != Refusal::None) return {};
    ++open_;
    ++by_address_[counted];
    return ConnectionSlot(this, counted);
}

void ConnectionCounter::release(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    --open_;
    const auto found = by_address_.find(key);
    if (found != by_address_.end() && --found->second == 0) by_address_.erase(found);
}

uint64_t ConnectionCounter::open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

}  // namespace http

// The transport's rules as plain functions: addresses counted by /64, the client behind a
// trusted proxy, the failed-authentication limit with reservations, connection caps per
// listener and per address, caps fitted to the descriptor limit, the wait after a failed
// accept.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "service/http/accept_backoff.h"
#include "service/http/client_address.h"
#include "service/http/connection_counter.h"
#include "service/http/descriptors.h"
#include "service/http/failure_limiter.h"

using http::AcceptBackoff;
using http::ConnectionCounter;
using http::ConnectionSlot;
using http::FailureLimiter;
using http::IpAddress;

namespace {

IpAddress ip(const char* text) {
    const std::optional<IpAddress> parsed = http::parse_ip(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(IpAddress{});
}

TEST(ClientAddress, KeysCountIpv6ByPrefix) {
    const struct {
        const char* address;
        const char* key;
    } table[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},  // a dual-stack listener's IPv4 peer
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:DB8:1:2:a:b:c:d", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"fe80::1%eth0", "fe80::1%eth0"},  // not an address: its own key
        {"not an address", "not an address"},
        {"", ""},
    };
    for (const auto& row : table) EXPECT_EQ(http::address_key(row.address), row.key) << row.address;
}

TEST(ClientAddress, ParsesNumericAddressesOnly) {
    for (const char* text : {"192.0.2.1", "::1", "2001:db8::", "::ffff:10.0.0.1"}) {
        EXPECT_TRUE(http::parse_ip(text)) << text;
    }
    for (const char* text : {"", "localhost", "192.0.2", "192.0.2.1.5", "[::1]", "192.0.2.1:80",
                             " 192.0.2.1", "2001:db8::1/64", "1.2.3.4\n",
                             "0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000"}) {
        EXPECT_FALSE(http::parse_ip(text)) << text;
    }
    EXPECT_EQ(http::ip_text(ip("2001:0db8:0000::0001")), "2001:db8::1");
    EXPECT_EQ(ip("::ffff:10.0.0.1"), ip("10.0.0.1"));
}

TEST(ClientAddress, ForwardedForTable) {
    const std::vector<IpAddress> trusted = {ip("127.0.0.1"), ip("10.0.0.2")};
    const IpAddress proxy = ip("127.0.0.1");
    const struct {
        const char* what;
        IpAddress peer;
        std::vector<std::string_view> lines;
        const char* client;
    } table[] = {
        {"no header: the peer", proxy, {}, "127.0.0.1"},
        {"an untrusted peer's header is ignored", ip("192.0.2.9"), {"198.51.100.1"}, "192.0.2.9"},
        {"one line, one address", proxy, {"198.51.100.1"}, "198.51.100.1"},
        {"the last address counts", proxy, {"203.0.113.5, 198.51.100.1"}, "198.51.100.1"},
        {"trailing trusted proxies are skipped", proxy, {"198.51.100.1, 10.0.0.2"}, "198.51.100.1"},
        {"two lines: the proxy's (last) line counts",
         proxy,
         {"203.0.113.66", "198.51.100.33"},
         "198.51.100.33"},
        {"two lines joined in order, trusted proxy at the end",
         proxy,
         {"203.0.113.66", "198.51.100.33, 10.0.0.2"},
         "198.51.100.33"},
        {"a line of trusted proxies only: the one before it",
         proxy,
         {"198.51.100.40", "10.0.0.2"},
         "198.51.100.40"},
        {"spaces and tabs around entries", proxy, {" 198.51.100.1 ,\t10.0.0.2 "}, "198.51.100.1"},
        {"IPv6, written canonically", proxy, {"2001:DB8:0::7"}, "2001:db8::7"},
        {"an entry that is not an address: the peer",
         proxy,
         {"198.51.100.1, unknown"},
         "127.0.0.1"},
        {"an empty line: the peer", proxy, {""}, "127.0.0.1"},
        {"only trusted proxies: the peer", proxy, {"10.0.0.2, 127.0.0.1"}, "127.0.0.1"},
        {"a mapped peer is the trusted IPv4 proxy",
         ip("::ffff:127.0.0.1"),
         {"198.51.100.1"},
         "198.51.100.1"},
    };
    for (const auto& row : table) {
        EXPECT_EQ(http::forwarded_client(row.peer, row.lines, trusted), row.client) << row.what;
    }
}

TEST(FailureLimiter, ABurstGetsAtMostTheLimitChecked) {
    FailureLimiter limiter(10, 600);
    const int64_t t = 1'800'000'000;
    int admitted = 0;
    for (int i = 0; i < 200; ++i) {
        const FailureLimiter::Decision decision = limiter.reserve("a", t);
        if (decision.admitted) {
            ++admitted;
        } else {
            EXPECT_EQ(decision.retry_after, 1) << "attempts in flight: try again soon";
            EXPECT_FALSE(decision.limit_first_reached);
        }
    }
    EXPECT_EQ(admitted, 10);
    for (int i = 0; i < 10; ++i) limiter.settle("a", true, t);
    // The limit reached: refused until the window ends; the first refusal says so once.
    FailureLimiter::Decision decision = limiter.reserve("a", t + 100);
    EXPECT_FALSE(decision.admitted);
    EXPECT_EQ(decision.retry_after, 500);
    EXPECT_TRUE(decision.limit_first_reached);
    decision = limiter.reserve("a", t + 101);
    EXPECT_FALSE(decision.admitted);
    EXPECT_FALSE(decision.limit_first_reached);
    // Another key is not held up; the window's end forgets the failures.
    EXPECT_TRUE(limiter.reserve("b", t).admitted);
    decision = limiter.reserve("a", t + 600);
    EXPECT_TRUE(decision.admitted);
    limiter.settle("a", true, t + 600);
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(limiter.reserve("a", t + 600).admitted);
        limiter.settle("a", true, t + 600);
    }
    EXPECT_TRUE(limiter.reserve("a", t + 601).limit_first_reached) << "once per window";
}

TEST(FailureLimiter, AttemptsThatAreNotRefusedGiveTheirPlaceBack) {
    FailureLimiter limiter(2, 600);
    const int64_t t = 1'800'000'000;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(limiter.reserve("a", t).admitted) << i;
        limiter.settle("a", false, t);
    }
    {
        ASSERT_TRUE(limiter.reserve("a", t).admitted);
        http::FailureReservation held(&limiter, "a");
        ASSERT_TRUE(limiter.reserve("a", t).admitted);
        EXPECT_FALSE(limiter.reserve("a", t).admitted) << "two in flight";
        limiter.settle("a", false, t);
    }  // a dropped connection: given back
    ASSERT_TRUE(limiter.reserve("a", t).admitted);
    http::FailureReservation refused(&limiter, "a");
    refused.settle(true);
    refused.settle(true);  // settled once only
    EXPECT_TRUE(limiter.reserve("a", t).admitted) << "one failure of two";
}

TEST(ConnectionCounter, CapsTheListenerAndEachAddress) {
    ConnectionCounter counter(5, 2);
    ConnectionCounter::Refusal refusal = ConnectionCounter::Refusal::None;
    std::vector<ConnectionSlot> slots;
    slots.push_back(counter.admit("192.0.2.1", false));
    slots.push_back(counter.admit("192.0.2.1", false));
    EXPECT_FALSE(counter.admit("192.0.2.1", false, &refusal));
    EXPECT_EQ(refusal, ConnectionCounter::Refusal::AddressFull);
    // A trusted proxy is not capped per address, only by the listener's cap.
    slots.push_back(counter.admit("127.0.0.1", true));
    slots.push_back(counter.admit("127.0.0.1", true));
    slots.push_back(counter.admit("192.0.2.2", false));
    for (const ConnectionSlot& slot : slots) EXPECT_TRUE(slot);
    EXPECT_EQ(counter.open(), 5u);
    EXPECT_FALSE(counter.admit("192.0.2.3", false, &refusal));
    EXPECT_EQ(refusal, ConnectionCounter::Refusal::Full);
    EXPECT_FALSE(counter.admit("127.0.0.1", true));
    // A connection that ends gives its place back, to its address too.
    slots.erase(slots.begin());
    EXPECT_EQ(counter.open(), 4u);
    ConnectionSlot again = counter.admit("192.0.2.1", false);
    EXPECT_TRUE(again);
    ConnectionSlot moved = std::move(again);
    EXPECT_FALSE(again);
    EXPECT_EQ(counter.open(), 5u);
    slots.clear();
    moved = ConnectionSlot();
    EXPECT_EQ(counter.open(), 0u);
}

TEST(Descriptors, CapsAreLoweredToFitTheLimit) {
    const struct {
        uint64_t limit;
        std::vector<uint64_t> caps;
        std::vector<uint64_t> fitted;
    } table[] = {
        {20000, {1024, 256, 16}, {1024, 256, 16}},  // room enough: unchanged
        {1360, {1024, 256, 16}, {1024, 256, 16}},   // exactly enough
        {1359, {1024, 256, 16}, {1023, 255, 15}},   // one short: each a little lower
        {200, {1024, 256, 16}, {107, 26, 1}},       // in proportion, at least 1
        {200, {1024, 0, 16}, {133, 0, 2}},          // a listener that is not open stays 0
        {10, {1024, 256, 16}, {1, 1, 1}},           // below the service's own needs
    };
    for (const auto& row : table) {
        const std::vector<uint64_t> fitted = http::fit_caps(row.limit, 64, row.caps);
        EXPECT_EQ(fitted, row.fitted) << row.limit;
        uint64_t sum = 0;
        for (uint64_t cap : fitted) sum += cap;
        if (row.limit >= 64 + row.caps.size()) {
            EXPECT_LE(sum + 64, row.limit) << row.limit;
        }
    }
}

TEST(Descriptors, TheSoftLimitIsRaisedToTheHardOne) {
    const http::DescriptorLimit limit = http::raise_descriptor_limit();
    EXPECT_TRUE(limit.error.empty()) << limit.error;
    EXPECT_EQ(limit.soft, limit.hard);
}

TEST(AcceptBackoff, OneAcceptorRetriesWithADoublingWaitWhileTheOthersWait) {
    AcceptBackoff backoff;
    EXPECT_FALSE(backoff.failing());
    EXPECT_FALSE(backoff.succeeded().ended_run);

    const AcceptBackoff::Failure first = backoff.failed(2);
    EXPECT_TRUE(first.began_run);
    ASSERT_TRUE(first.retry_after);
    // The accepts already pending on the other threads fail once each and are parked.
    for (size_t other : {0u, 1u, 3u}) {
        const AcceptBackoff::Failure parked = backoff.failed(other);
        EXPECT_FALSE(parked.began_run);
        EXPECT_FALSE(parked.retry_after) << other;
    }
    std::vector<int64_t> waits = {first.retry_after->count()};
    for (int i = 0; i < 9; ++i) {
        const AcceptBackoff::Failure again = backoff.failed(2);
        EXPECT_FALSE(again.began_run);
        waits.push_back(again.retry_after.value_or(std::chrono::milliseconds{-1}).count());
    }
    EXPECT_EQ(waits, (std::vector<int64_t>{10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000}));
    EXPECT_TRUE(backoff.failing());

    const AcceptBackoff::Recovery recovery = backoff.succeeded();
    EXPECT_TRUE(recovery.ended_run);
    EXPECT_EQ(recovery.failures, 13u);
    EXPECT_EQ(recovery.resume, (std::vector<size_t>{0, 1, 3}));
    EXPECT_FALSE(backoff.failing());
    EXPECT_FALSE(backoff.succeeded().ended_run);

    // A new run: whichever acceptor fails first probes, from the first wait again.
    const AcceptBackoff::Failure next = backoff.failed(0);
    EXPECT_TRUE(next.began_run);
    EXPECT_EQ(next.retry_after, AcceptBackoff::kFirst);
    EXPECT_FALSE(backoff.failed(2).retry_after);
    EXPECT_EQ(backoff.succeeded().resume, (std::vector<size_t>{2}));
}

TEST(AcceptBackoff, AcceptorsFailingAtOnceLeaveOneToRetry) {
    constexpr size_t kThreads = 16;
    for (int round = 0; round < 20; ++round) {
        AcceptBackoff backoff;
        std::atomic<int> retrying{0}, beginning{0};
        std::vector<std::thread> threads;
        for (size_t i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                const AcceptBackoff::Failure failure = backoff.failed(i);
                retrying += failure.retry_after ? 1 : 0;
                beginning += failure.began_run ? 1 : 0;
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(retrying.load(), 1);
        EXPECT_EQ(beginning.load(), 1);
        const AcceptBackoff::Recovery recovery = backoff.succeeded();
        EXPECT_EQ(recovery.failures, kThreads);
        EXPECT_EQ(recovery.resume.size(), kThreads - 1);
    }
}

}  // namespace

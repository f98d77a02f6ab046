#include "tws/send_queue.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tickwell::tws {
namespace {

// The lanes with something queued take turns, each in its own order; a message taken back
// leaves no gap, and a lane that has something again waits for the lanes already in turn.
TEST(SendQueue, LanesTakeTurnsAndAMessageTakenBackLeavesNoGap) {
    SendQueue queue;
    const auto push = [&](Lane lane, const std::string& name, MessageKind kind) {
        return queue.push(lane, name, kind, nullptr);
    };
    push(1, "a1", MessageKind::request);
    push(1, "a2", MessageKind::cancel);
    const SendTicket a3 = push(1, "a3", MessageKind::request);
    push(2, "b1", MessageKind::request);
    const SendTicket c1 = push(3, "c1", MessageKind::request);
    push(3, "c2", MessageKind::request);
    const SendTicket d1 = push(4, "d1", MessageKind::request);
    EXPECT_EQ(queue.requests(1), 2u);

    EXPECT_TRUE(queue.withdraw(a3));  // the last of its lane
    EXPECT_TRUE(queue.withdraw(c1));  // the next of its lane
    EXPECT_TRUE(queue.withdraw(d1));  // the only one of its lane
    EXPECT_FALSE(queue.withdraw(c1));
    EXPECT_FALSE(queue.withdraw(SendTicket{}));
    EXPECT_EQ(queue.requests(1), 1u);
    EXPECT_EQ(queue.requests(4), 0u);

    std::vector<std::string> sent;
    sent.push_back(queue.pop().bytes);
    push(4, "d2", MessageKind::request);
    while (!queue.empty()) sent.push_back(queue.pop().bytes);
    EXPECT_EQ(sent, (std::vector<std::string>{"a1", "b1", "c2", "a2", "d2"}));
    EXPECT_EQ(queue.requests(1), 0u);
}

// The bound that the queue promises, under seeded random pushes, withdrawals and pops: a
// message with k messages ahead of it in its own lane leaves before any other lane has sent
// more than k + 1 messages since it was queued, and each lane's messages leave in order.
TEST(SendQueue, AMessageWaitsAtMostOneTurnOfEachOtherLanePerMessageAheadOfIt) {
    constexpr Lane LANES = 12;
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 random(seed);
        SendQueue queue;
        struct Queued {
            Lane lane;
            std::size_t ahead;
            std::size_t pushed_at;  // how many messages had left by then
            SendTicket ticket;
        };
        std::map<int, Queued> queued;  // by message number
        std::vector<Lane> sent_lanes;
        std::map<Lane, int> last_sent;  // each lane's last message
        int number = 0;
        for (int step = 0; step < 3000; ++step) {
            const auto choice = random() % 10;
            if (choice < 5 || queued.empty()) {
                const Lane lane = 1 + random() % LANES;
                std::size_t ahead = 0;
                for (const auto& [n, q] : queued) ahead += q.lane == lane ? 1 : 0;
                const auto kind = random() % 4 == 0 ? MessageKind::cancel : MessageKind::request;
                ++number;
                const SendTicket ticket = queue.push(lane, std::to_string(number), kind, nullptr);
                queued.emplace(number, Queued{lane, ahead, sent_lanes.size(), ticket});
            } else if (choice < 7) {
                auto victim = queued.begin();
                std::advance(victim, random() % queued.size());
                ASSERT_TRUE(queue.withdraw(victim->second.ticket));
                queued.erase(victim);
            } else {
                const int sent = std::stoi(queue.pop().bytes);
                const Queued message = queued.at(sent);
                queued.erase(sent);
                std::map<Lane, std::size_t> others;
                for (std::size_t i = message.pushed_at; i < sent_lanes.size(); ++i) {
                    if (sent_lanes[i] != message.lane) ++others[sent_lanes[i]];
                }
                for (const auto& [lane, count] : others) {
                    ASSERT_LE(count, message.ahead + 1)
                        << "seed " << seed << ": message " << sent << " of lane " << message.lane
                        << " after " << count << " of lane " << lane;
                }
                ASSERT_LT(last_sent[message.lane], sent) << "seed " << seed;
                last_sent[message.lane] = sent;
                sent_lanes.push_back(message.lane);
            }
        }
        EXPECT_EQ(queue.empty(), queued.empty()) << "seed " << seed;
    }
}

}  // namespace
}  // namespace tickwell::tws

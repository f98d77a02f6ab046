#include "tws/send_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tickwell::tws {
namespace {

// The lanes with something queued take turns, each in its own order; a message taken back
// leaves no gap, and whichever message becomes the next of its lane learns it once.
TEST(SendQueue, LanesTakeTurnsAndEachMessageLearnsWhenItIsNext) {
    SendQueue queue;
    std::vector<std::string> next;
    const auto push = [&](Lane lane, const std::string& name, MessageKind kind) {
        return queue.push(lane, name, kind, [&next, name](SendProgress progress) {
            if (progress == SendProgress::next_in_lane) next.push_back(name);
        });
    };
    push(1, "a1", MessageKind::request);
    push(1, "a2", MessageKind::cancel);
    const SendTicket a3 = push(1, "a3", MessageKind::request);
    push(2, "b1", MessageKind::request);
    const SendTicket c1 = push(3, "c1", MessageKind::request);
    push(3, "c2", MessageKind::request);
    const SendTicket d1 = push(4, "d1", MessageKind::request);
    EXPECT_EQ(next, (std::vector<std::string>{"a1", "b1", "c1", "d1"}));
    EXPECT_EQ(queue.requests(1), 2u);

    EXPECT_TRUE(queue.withdraw(a3));  // the last of its lane
    EXPECT_TRUE(queue.withdraw(c1));  // the next of its lane
    EXPECT_TRUE(queue.withdraw(d1));  // the only one of its lane
    EXPECT_FALSE(queue.withdraw(c1));
    EXPECT_FALSE(queue.withdraw(SendTicket{}));
    EXPECT_EQ(queue.requests(1), 1u);
    EXPECT_EQ(queue.requests(4), 0u);
    EXPECT_EQ(next, (std::vector<std::string>{"a1", "b1", "c1", "d1", "c2"}));

    // A lane that has something again waits for the lanes already in turn.
    std::vector<std::string> sent;
    sent.push_back(queue.pop().bytes);
    push(4, "d2", MessageKind::request);
    while (!queue.empty()) sent.push_back(queue.pop().bytes);
    EXPECT_EQ(sent, (std::vector<std::string>{"a1", "b1", "c2", "a2", "d2"}));
    EXPECT_EQ(next, (std::vector<std::string>{"a1", "b1", "c1", "d1", "c2", "a2", "d2"}));
    EXPECT_EQ(queue.requests(1), 0u);
}

}  // namespace
}  // namespace tickwell::tws

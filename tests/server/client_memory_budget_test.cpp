#include "server/http/client_memory_budget.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tickwell::server::http {
namespace {

using Room = ClientMemoryBudget::Room;

// Connections with their accounts, the order in which the budget told them to close, and
// whom it told that room was given back.
class Connections {
public:
    explicit Connections(std::size_t limit)
        : budget_(
              std::make_shared<ClientMemoryBudget>(ClientMemoryBudget::Limits{limit, limit, 4})) {}

    ClientMemoryBudget::Holder& operator[](const std::string& name) {
        auto& holder = holders_[name];
        if (!holder) {
            holder = budget_->holder();
            holder->on_evict([this, name] { evicted.push_back(name); });
            holder->on_room([this, name] { told_room.push_back(name); });
        }
        return *holder;
    }

    // A message of `name` that holds `bytes`; kept when taken.
    Room hold(const std::string& name, std::size_t bytes) {
        auto share = (*this)[name].share();
        const Room room = share.hold(bytes);
        if (room == Room::taken) shares_[name].push_back(std::move(share));
        return room;
    }

    // The latest message of `name` is handed to its handler.
    Room handle(const std::string& name, std::size_t weight) {
        return shares_[name].back().handle(weight);
    }

    bool place(const std::string& name, const std::string& frame, bool regardless = false) {
        auto share = (*this)[name].hold_frame(frame, 0, regardless);
        if (!share) return false;
        shares_[name].push_back(std::move(*share));
        return true;
    }

    // The connection has gone: what it held is freed.
    void free(const std::string& name) { shares_.erase(name); }

    std::vector<std::string> evicted;
    std::vector<std::string> told_room;

private:
    std::shared_ptr<ClientMemoryBudget> budget_;
    std::map<std::string, std::shared_ptr<ClientMemoryBudget::Holder>> holders_;
    std::map<std::string, std::vector<ClientMemoryBudget::Share>> shares_;
};

// The connection judged by the most is told to close, never one judged by less than the
// asking one would be; what it holds counts until it has really been freed, and a message
// that needs that room waits for it.
TEST(ClientMemoryBudget, AFullBudgetClosesWhoHoldsTheMostAndItsBytesCountUntilFreed) {
    Connections connections(1000);
    ASSERT_EQ(connections.hold("a", 300), Room::taken);
    ASSERT_EQ(connections.hold("b", 500), Room::taken);
    ASSERT_EQ(connections.hold("c", 100), Room::taken);

    // c would hold 300, less than b: b goes, but until its bytes are freed c waits.
    EXPECT_EQ(connections.hold("c", 200), Room::coming);
    EXPECT_EQ(connections.evicted, std::vector<std::string>{"b"});
    EXPECT_EQ(connections.hold("b", 1), Room::refused);
    EXPECT_EQ(connections.hold("a", 100), Room::taken);  // room that b did not take
    EXPECT_EQ(connections.hold("c", 200), Room::coming);
    EXPECT_TRUE(connections.told_room.empty());
    connections.free("b");
    EXPECT_EQ(connections.told_room, std::vector<std::string>{"c"});
    EXPECT_EQ(connections.hold("c", 200), Room::taken);
    EXPECT_EQ(connections.evicted, std::vector<std::string>{"b"});

    // a would hold the most: its own hold is refused, and nobody else goes.
    EXPECT_EQ(connections.hold("a", 400), Room::refused);
    EXPECT_EQ(connections.evicted, std::vector<std::string>{"b"});
}

// A message counts its handling copies in the total, but connections are judged by what their
// clients sent and have not had handled: those that hold unfinished messages go before one
// whose message is handed to its handler, even when that message counts eight times its size
// and they hold just under that; and before one whose message is being handled, even when that
// message is larger than theirs.
TEST(ClientMemoryBudget, MessagesNotYetHandledGoFirst) {
    constexpr std::size_t S = 250;
    Connections fillers(4 * (8 * S - 1) + S);
    for (const char* filler : {"f1", "f2", "f3", "f4"})
        ASSERT_EQ(fillers.hold(filler, 8 * S - 1), Room::taken);
    ASSERT_EQ(fillers.hold("reader", S), Room::taken);
    EXPECT_EQ(fillers.handle("reader", 8), Room::coming);
    ASSERT_EQ(fillers.evicted.size(), 1u);
    fillers.free(fillers.evicted.front());
    EXPECT_EQ(fillers.handle("reader", 8), Room::taken);
    EXPECT_EQ(fillers.evicted.size(), 1u);

    Connections started(1000);
    ASSERT_EQ(started.hold("handled", 200), Room::taken);
    ASSERT_EQ(started.handle("handled", 4), Room::taken);
    ASSERT_EQ(started.hold("unfinished", 150), Room::taken);
    EXPECT_EQ(started.hold("asking", 100), Room::coming);
    EXPECT_EQ(started.evicted, std::vector<std::string>{"unfinished"});
}

// A frame handed to several connections counts once in the total and whole in each of their
// accounts: the one that lets many frames pile up is the one that goes. A frame, which exists
// already, is taken as soon as the room it needs is on its way back.
TEST(ClientMemoryBudget, AFrameCountsOnceInTheTotalAndWholeForEachHolder) {
    Connections connections(1000);
    const std::string first(200, 'a');
    const std::string second(200, 'b');
    const std::string third(200, 'c');
    for (const char* name : {"keeps up", "stalled"}) ASSERT_TRUE(connections.place(name, first));
    ASSERT_TRUE(connections.place("stalled", second));
    ASSERT_TRUE(connections.place("stalled", third));
    const std::string others(300, 'o');
    ASSERT_TRUE(connections.place("other", others));  // 900 in all
    EXPECT_TRUE(connections.evicted.empty());

    const std::string fourth(200, 'd');
    EXPECT_TRUE(connections.place("keeps up", fourth));
    EXPECT_EQ(connections.evicted, std::vector<std::string>{"stalled"});
    connections.free("stalled");

    // Nobody is judged by more than the asker would be: only a frame that must go out anyway
    // passes the limit.
    const std::string large(800, 'e');
    EXPECT_FALSE(connections.place("other", large));
    EXPECT_TRUE(connections.place("other", large, /*regardless=*/true));
    EXPECT_EQ(connections.evicted, std::vector<std::string>{"stalled"});
}

}  // namespace
}  // namespace tickwell::server::http

#include "server/http/client_memory_budget.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tickwell::server::http {
namespace {

// Connections with their accounts, and the order in which the budget told them to close.
class Connections {
public:
    explicit Connections(std::size_t limit)
        : budget_(std::make_shared<ClientMemoryBudget>(limit)) {}

    ClientMemoryBudget::Holder& operator[](const std::string& name) {
        auto& holder = holders_[name];
        if (!holder) {
            holder = budget_->holder();
            holder->on_evict([this, name] { evicted.push_back(name); });
        }
        return *holder;
    }

    // A message of `name` that holds `bytes`; false when refused.
    bool hold(const std::string& name, std::size_t bytes) {
        shares_.push_back((*this)[name].share());
        return shares_.back().hold(bytes);
    }

    bool place(const std::string& name, const std::string& frame, bool regardless = false) {
        auto share = (*this)[name].hold_frame(frame, 0, regardless);
        if (!share) return false;
        shares_.push_back(std::move(*share));
        return true;
    }

    std::vector<std::string> evicted;

private:
    std::shared_ptr<ClientMemoryBudget> budget_;
    std::map<std::string, std::shared_ptr<ClientMemoryBudget::Holder>> holders_;
    std::vector<ClientMemoryBudget::Share> shares_;
};

TEST(ClientMemoryBudget, AFullBudgetClosesWhoHoldsTheMostNeverWhoHoldsLittle) {
    Connections connections(1000);
    ASSERT_TRUE(connections.hold("a", 300));
    ASSERT_TRUE(connections.hold("b", 500));
    ASSERT_TRUE(connections.hold("c", 100));

    // c would hold 300, less than b: b goes, and what it holds counts as gone.
    EXPECT_TRUE(connections.hold("c", 200));
    EXPECT_EQ(connections.evicted, std::vector<std::string>{"b"});
    EXPECT_FALSE(connections.hold("b", 1));
    EXPECT_TRUE(connections.hold("a", 400));
    EXPECT_EQ(connections.evicted, std::vector<std::string>{"b"});

    // a would hold the most: its own hold is refused, and nobody else goes.
    EXPECT_FALSE(connections.hold("a", 1));
    EXPECT_EQ(connections.evicted, std::vector<std::string>{"b"});
}

// A frame handed to several connections counts once in the total and whole in each of their
// accounts: the one that lets many frames pile up is the one that goes.
TEST(ClientMemoryBudget, AFrameCountsOnceInTheTotalAndWholeForEachHolder) {
    Connections connections(1000);
    const std::string first(200, 'a');
    const std::string second(200, 'b');
    const std::string third(200, 'c');
    for (const char* name : {"keeps up", "stalled"}) ASSERT_TRUE(connections.place(name, first));
    ASSERT_TRUE(connections.place("stalled", second));
    ASSERT_TRUE(connections.place("stalled", third));
    ASSERT_TRUE(connections.hold("other", 300));  // 900 in all
    EXPECT_TRUE(connections.evicted.empty());

    const std::string fourth(200, 'd');
    EXPECT_TRUE(connections.place("keeps up", fourth));
    EXPECT_EQ(connections.evicted, std::vector<std::string>{"stalled"});

    // Nobody holds more than the asker would: only a frame that must go out anyway passes
    // the limit.
    const std::string large(800, 'e');
    EXPECT_FALSE(connections.place("other", large));
    EXPECT_TRUE(connections.place("other", large, /*regardless=*/true));
    EXPECT_EQ(connections.evicted, std::vector<std::string>{"stalled"});
}

}  // namespace
}  // namespace tickwell::server::http

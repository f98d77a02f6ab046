#pragma once

#include "common/shared_outcome.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace tickwell::server {

// The releases at the provider that are under way, per kind of item and key, so that the
// provider's operations on one key never interleave. A release takes its place when it is
// started, in the same step as the change of the holds that made it, and has its turn once the
// releases of its key started before it have ended; a subscribe of a key waits until none is
// under way. A release that makes several provider calls checks the holds again before each; a
// subscribe takes its hold before it waits, so a release whose turn has not yet come sees it.
// Server loop only.
class KeyReleases {
public:
    enum class Kind { instrument, account, position };

    class Turn;

    // A release of the key, under way from now on until the turn is destroyed.
    Turn enter(Kind kind, std::string key, const boost::asio::any_io_executor& executor);

    // Returns once no release of the key is under way. Throws operation_aborted when the
    // caller is cancelled while it waits.
    boost::asio::awaitable<void> wait_until_none(Kind kind, std::string key);

    // Whether no release of any key is under way.
    bool empty() const noexcept { return _under_way.empty(); }

private:
    using Key = std::pair<Kind, std::string>;
    // The releases of one key, the earliest first; each ends when its turn is destroyed.
    using Queue = std::list<std::shared_ptr<SharedOutcome>>;

    void _end(const Key& key, const std::shared_ptr<SharedOutcome>& release);

    std::map<Key, Queue> _under_way;
};

class KeyReleases::Turn {
public:
    Turn(Turn&& other) noexcept
        : _owner(std::exchange(other._owner, nullptr)),
          _key(std::move(other._key)),
          _release(std::move(other._release)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
        if (_owner) _owner->_end(_key, _release);
    }

    // Returns once every release of the key started before this one has ended. Throws
    // operation_aborted when the caller is cancelled while it waits.
    boost::asio::awaitable<void> ready() const;

private:
    friend class KeyReleases;
    Turn(KeyReleases* owner, Key key, std::shared_ptr<SharedOutcome> release)
        : _owner(owner), _key(std::move(key)), _release(std::move(release)) {}

    KeyReleases* _owner;
    Key _key;
    std::shared_ptr<SharedOutcome> _release;
};

}  // namespace tickwell::server

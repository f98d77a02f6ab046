#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace tickwell::server {

// The releases at the provider that are under way, per kind of item and key, so that the
// provider's operations on one key never interleave: a release of a key waits for the one
// before it, and a subscribe of a key waits until none is under way. A release that makes
// several provider calls checks the holds again before each; a subscribe takes its hold before
// it waits, so a release that has not yet begun sees it. Server loop only.
class KeyReleases {
public:
    // Which kind of item a key belongs to: any address that is the same for all its keys.
    using Kind = const void*;

    class Turn;

    // Returns once no release of the key is under way; the caller's release is then under way
    // until the turn is destroyed. Throws operation_aborted when the caller is cancelled while
    // it waits.
    boost::asio::awaitable<Turn> begin(Kind kind, std::string key);

    // Returns once no release of the key is under way. Throws operation_aborted when the
    // caller is cancelled while it waits.
    boost::asio::awaitable<void> wait_until_none(Kind kind, std::string key);

private:
    struct Release {
        explicit Release(const boost::asio::any_io_executor& executor);
        boost::asio::steady_timer ended;  // cancelled when the release ends
        bool over = false;
    };
    using Key = std::pair<Kind, std::string>;

    // Waits for each release of the key in turn until none is under way.
    boost::asio::awaitable<void> _wait(const Key& key);
    void _end(const Key& key, const std::shared_ptr<Release>& release);

    std::map<Key, std::shared_ptr<Release>> _under_way;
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

private:
    friend class KeyReleases;
    Turn(KeyReleases* owner, Key key, std::shared_ptr<Release> release)
        : _owner(owner), _key(std::move(key)), _release(std::move(release)) {}

    KeyReleases* _owner;
    Key _key;
    std::shared_ptr<Release> _release;
};

}  // namespace tickwell::server

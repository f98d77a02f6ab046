/*
 * Keeps the entries in a linked list, which fixes the iteration order, and a hash index from each
 * key to its list node, which serves the lookups. Adding or removing a key must touch both, so
 * that each node has exactly one index entry pointing at it. This works because list iterators
 * stay valid while other nodes come and go. Keys are stored twice, once in each container, so K
 * must be copyable.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace tickwell {

// A hash map that iterates in the order keys were first inserted. Replacing the value of
// an existing key keeps its place; erasing a key keeps the order of the rest.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class OrderedMap {
public:
    using value_type = std::pair<const K, V>;
    using List = std::list<value_type>;
    using iterator = typename List::iterator;
    using const_iterator = typename List::const_iterator;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<value_type> items) {
        // A repeated key keeps its first place but takes its last value: {a,1}, {b,2}, {a,3}
        // iterates as a=3, b=2.
        for (const auto& item : items) insert_or_assign(item.first, item.second);
    }
    // The index can't be copied along, since its iterators would point into the other map's list;
    // it is rebuilt over the new nodes.
    OrderedMap(const OrderedMap& other) : _entries(other._entries) { _reindex(); }
    // Moving hands over the list nodes themselves, so the iterators in the moved index still point
    // at the right entries.
    OrderedMap(OrderedMap&& other) noexcept = default;
    OrderedMap& operator=(const OrderedMap& other) {
        if (this != &other) {
            _entries = other._entries;
            _reindex();
        }
        return *this;
    }
    OrderedMap& operator=(OrderedMap&& other) noexcept = default;
    ~OrderedMap() = default;

    iterator begin() noexcept { return _entries.begin(); }
    iterator end() noexcept { return _entries.end(); }
    const_iterator begin() const noexcept { return _entries.begin(); }
    const_iterator end() const noexcept { return _entries.end(); }

    std::size_t size() const noexcept { return _entries.size(); }
    bool empty() const noexcept { return _entries.empty(); }

    iterator find(const K& key) {
        auto it = _index.find(key);
        return it == _index.end() ? _entries.end() : it->second;
    }
    const_iterator find(const K& key) const {
        auto it = _index.find(key);
        return it == _index.end() ? _entries.cend() : const_iterator(it->second);
    }
    bool contains(const K& key) const { return _index.find(key) != _index.end(); }

    V& at(const K& key) {
        auto it = _index.find(key);
        if (it == _index.end()) throw std::out_of_range("OrderedMap::at");
        return it->second->second;
    }
    const V& at(const K& key) const {
        auto it = _index.find(key);
        if (it == _index.end()) throw std::out_of_range("OrderedMap::at");
        return it->second->second;
    }

    // Inserts a default value at the end when the key is new.
    V& operator[](const K& key) {
        auto it = _index.find(key);
        if (it != _index.end()) return it->second->second;
        return _append(key, V{})->second;
    }

    // Replaces in place, or appends at the end. Returns true when the key was new.
    template <class U>
    std::pair<iterator, bool> insert_or_assign(const K& key, U&& value) {
        auto it = _index.find(key);
        if (it != _index.end()) {
            it->second->second = std::forward<U>(value);
            return {it->second, false};
        }
        return {_append(key, std::forward<U>(value)), true};
    }

    // Appends when the key is new; leaves an existing value alone.
    template <class U>
    std::pair<iterator, bool> try_emplace(const K& key, U&& value) {
        auto it = _index.find(key);
        // The value is not forwarded here, so an rvalue passed for an existing key is not moved
        // from.
        if (it != _index.end()) return {it->second, false};
        return {_append(key, std::forward<U>(value)), true};
    }

    bool erase(const K& key) {
        auto it = _index.find(key);
        if (it == _index.end()) return false;
        _entries.erase(it->second);
        _index.erase(it);
        return true;
    }

    iterator erase(iterator pos) {
        // The index entry goes first because the key is read from the node that the next line
        // destroys. pos must point at an entry, not at end().
        _index.erase(pos->first);
        return _entries.erase(pos);
    }

    void clear() noexcept {
        _index.clear();
        _entries.clear();
    }

private:
    template <class U>
    iterator _append(const K& key, U&& value) {
        // Callers have already found the key missing. For a key that is present, the emplace on
        // the index would do nothing and the list would hold a duplicate that no lookup finds.
        _entries.emplace_back(key, std::forward<U>(value));
        auto last = std::prev(_entries.end());
        _index.emplace(last->first, last);
        return last;
    }

    void _reindex() {
        _index.clear();
        for (auto it = _entries.begin(); it != _entries.end(); ++it) _index.emplace(it->first, it);
    }

    List _entries;
    std::unordered_map<K, iterator, Hash, Eq> _index;
};

}  // namespace tickwell

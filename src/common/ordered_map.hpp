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
        for (const auto& item : items) insert_or_assign(item.first, item.second);
    }
    OrderedMap(const OrderedMap& other) : entries_(other.entries_) { reindex(); }
    OrderedMap(OrderedMap&& other) noexcept = default;
    OrderedMap& operator=(const OrderedMap& other) {
        if (this != &other) {
            entries_ = other.entries_;
            reindex();
        }
        return *this;
    }
    OrderedMap& operator=(OrderedMap&& other) noexcept = default;
    ~OrderedMap() = default;

    iterator begin() noexcept { return entries_.begin(); }
    iterator end() noexcept { return entries_.end(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }

    iterator find(const K& key) {
        auto it = index_.find(key);
        return it == index_.end() ? entries_.end() : it->second;
    }
    const_iterator find(const K& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? entries_.cend() : const_iterator(it->second);
    }
    bool contains(const K& key) const { return index_.find(key) != index_.end(); }

    V& at(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) throw std::out_of_range("OrderedMap::at");
        return it->second->second;
    }
    const V& at(const K& key) const {
        auto it = index_.find(key);
        if (it == index_.end()) throw std::out_of_range("OrderedMap::at");
        return it->second->second;
    }

    // Inserts a default value at the end when the key is new.
    V& operator[](const K& key) {
        auto it = index_.find(key);
        if (it != index_.end()) return it->second->second;
        return append(key, V{})->second;
    }

    // Replaces in place, or appends at the end. Returns true when the key was new.
    template <class U>
    std::pair<iterator, bool> insert_or_assign(const K& key, U&& value) {
        auto it = index_.find(key);
        if (it != index_.end()) {
            it->second->second = std::forward<U>(value);
            return {it->second, false};
        }
        return {append(key, std::forward<U>(value)), true};
    }

    // Appends when the key is new; leaves an existing value alone.
    template <class U>
    std::pair<iterator, bool> try_emplace(const K& key, U&& value) {
        auto it = index_.find(key);
        if (it != index_.end()) return {it->second, false};
        return {append(key, std::forward<U>(value)), true};
    }

    bool erase(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        entries_.erase(it->second);
        index_.erase(it);
        return true;
    }

    iterator erase(iterator pos) {
        index_.erase(pos->first);
        return entries_.erase(pos);
    }

    void clear() noexcept {
        index_.clear();
        entries_.clear();
    }

private:
    template <class U>
    iterator append(const K& key, U&& value) {
        entries_.emplace_back(key, std::forward<U>(value));
        auto last = std::prev(entries_.end());
        index_.emplace(last->first, last);
        return last;
    }

    void reindex() {
        index_.clear();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) index_.emplace(it->first, it);
    }

    List entries_;
    std::unordered_map<K, iterator, Hash, Eq> index_;
};

}  // namespace tickwell

#pragma once
// A small open-addressing hash map from a packed key to an index, used for the
// timeline's open notes and open pedal spans. It is touched for every event of
// a file (tens of millions), so it avoids a node allocation per insert.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace timeline {

// K must provide `std::uint64_t packed() const` (never all ones) and
// `static K unpack(std::uint64_t)`.
template <class K>
class OpenMap {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    std::optional<std::size_t> get(const K& key) const {
        if (size_ == 0) return std::nullopt;
        const std::uint64_t k = key.packed();
        for (std::size_t i = slot_of(k);; i = (i + 1) & mask()) {
            if (slots_[i].key == k) return slots_[i].value;
            if (slots_[i].key == kEmpty) return std::nullopt;
        }
    }
    bool contains(const K& key) const { return get(key).has_value(); }

    void set(const K& key, std::size_t value) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        const std::uint64_t k = key.packed();
        std::size_t i = slot_of(k);
        while (slots_[i].key != kEmpty && slots_[i].key != k) i = (i + 1) & mask();
        if (slots_[i].key == kEmpty) ++size_;
        slots_[i] = Slot{k, value};
    }

    // Removes the key and returns its value, if it was there.
    std::optional<std::size_t> take(const K& key) {
        if (size_ == 0) return std::nullopt;
        const std::uint64_t k = key.packed();
        std::size_t i = slot_of(k);
        while (slots_[i].key != k) {
            if (slots_[i].key == kEmpty) return std::nullopt;
            i = (i + 1) & mask();
        }
        const std::size_t value = slots_[i].value;
        // Backward-shift deletion keeps every probe chain unbroken without tombstones.
        std::size_t hole = i;
        for (std::size_t j = (i + 1) & mask(); slots_[j].key != kEmpty; j = (j + 1) & mask()) {
            const std::size_t home = slot_of(slots_[j].key);
            // Move j into the hole unless its home lies cyclically in (hole, j].
            const bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
            if (!stays) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole] = Slot{};
        --size_;
        return value;
    }

    void clear() {
        for (Slot& s : slots_) s = Slot{};
        size_ = 0;
    }

    // Calls f(key, value) for every entry, in no particular order.
    template <class F>
    void for_each(F&& f) const {
        if (size_ == 0) return;
        for (const Slot& s : slots_)
            if (s.key != kEmpty) f(K::unpack(s.key), s.value);
    }
    // Calls f(value&) for every entry, so that stored indices can be shifted.
    template <class F>
    void for_each_value(F&& f) {
        if (size_ == 0) return;
        for (Slot& s : slots_)
            if (s.key != kEmpty) f(s.value);
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    struct Slot {
        std::uint64_t key = kEmpty;
        std::size_t value = 0;
    };

    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t slot_of(std::uint64_t k) const {
        // splitmix64 finaliser: the packed keys differ mostly in their low bits.
        k ^= k >> 30;
        k *= 0xbf58476d1ce4e5b9ULL;
        k ^= k >> 27;
        k *= 0x94d049bb133111ebULL;
        k ^= k >> 31;
        return static_cast<std::size_t>(k) & mask();
    }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
        size_ = 0;
        for (const Slot& s : old) {
            if (s.key == kEmpty) continue;
            std::size_t i = slot_of(s.key);
            while (slots_[i].key != kEmpty) i = (i + 1) & mask();
            slots_[i] = s;
            ++size_;
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

}  // namespace timeline

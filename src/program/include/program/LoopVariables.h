#pragma once

// The robot loop's own copy of the program variables (and of the pallet grids). Clients
// hold the store's lock while they allocate and convert positions, so the loop never takes
// it: it reads the values the store published last and keeps its own writes at once,
// handing them to the store to apply off the loop.
//
// Store side: every call with the store's mutex held (one writer at a time); slots are
// named once and never renamed, so a name the loop reads stays valid. Loop side: one
// thread (the loop's), never waits and allocates nothing.

#include "core/Matrix44.h"
#include "core/SingleWriterValue.h"
#include "core/Vector3.h"

#include <atomic>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Programs {

// What a program reads of a variable; type 0 (none): the variable does not exist.
struct VariableValue {
    int type = 0;
    double value = 0.0;
    DataTypes::Matrix44 pose;
    float A = 0.0f, B = 0.0f, C = 0.0f;
    float joints[9] = {};
};

// A pallet grid as the loop keeps it; type 0: not defined.
struct MatrixValue {
    int type = 0;
    VariableValue cornerA;
    DataTypes::Vector3 deltaAB, deltaAC, angleDeltaAB, angleDeltaAC;
    int CntX = 0, CntY = 0;
    double stepX = 0.0, stepY = 0.0;
};

template <typename Value>
class LoopSlots {
public:
    // A write of the loop, as the store applies it.
    struct Write {
        Value value;
        std::uint32_t number = 0;  // the loop's count of its writes to the slot
        int content = 0;           // StoreContentType
        bool isStatic = false;     // for an entry the write creates
    };

    // --- Store side ---
    void Reserve(int slotCount) {
        if (IsReserved()) return;
        slots = std::make_unique<Slot[]>(static_cast<std::size_t>(slotCount));
        for (int i = 0; i < slotCount; ++i) {
            // Room for the usual names: naming a slot later rarely allocates.
            slots[i].name.reserve(32);
            // The value a slot starts with is no write of the loop's.
            slots[i].takenLoopVersion.store(slots[i].fromLoop.Version(), std::memory_order_relaxed);
        }
        capacity = slotCount;
        reserved.store(true, std::memory_order_release);
    }
    bool IsReserved() const { return reserved.load(std::memory_order_acquire); }
    // The slot named so, named now when new; -1 when not reserved or full.
    int Assign(std::string_view lowerName) {
        const int found = SlotOf(lowerName);
        if (found >= 0 || !IsReserved()) return found;
        const int next = Named();
        if (next >= capacity) return -1;
        slots[next].name.assign(lowerName.data(), lowerName.size());
        named.store(next + 1, std::memory_order_release);
        return next;
    }
    // -1 when no slot has the name.
    int SlotOf(std::string_view lowerName) const {
        if (!IsReserved()) return -1;
        const int count = Named();
        for (int i = 0; i < count; ++i) {
            if (slots[i].name == lowerName) return i;
        }
        return -1;
    }
    const std::string& Name(int slot) const { return slots[slot].name; }
    int Named() const { return named.load(std::memory_order_acquire); }
    // The value clients see now (type 0: removed).
    void Publish(int slot, const Value& value) {
        Slot& s = slots[slot];
        Published published;
        published.value = value;
        published.loopWritesApplied = s.loopWritesApplied;
        s.fromStore.Write(published);
    }
    // Whether the loop wrote the slot since the last take (no lock needed).
    bool HasWrite(int slot) const {
        const Slot& s = slots[slot];
        return s.fromLoop.Version() != s.takenLoopVersion.load(std::memory_order_relaxed);
    }
    // The loop's newest write to the slot when one came since the last take.
    bool TakeWrite(int slot, Write& out) {
        Slot& s = slots[slot];
        const std::uint32_t version = s.fromLoop.Version();
        if (version == s.takenLoopVersion.load(std::memory_order_relaxed) || !s.fromLoop.TryRead(out)) return false;
        s.takenLoopVersion.store(version, std::memory_order_relaxed);
        s.loopWritesApplied = out.number;
        return true;
    }

    // --- Loop side ---
    // Case-insensitive; -1 when absent.
    int Find(std::string_view name) const {
        if (!IsReserved()) return -1;
        const int count = Named();
        for (int i = 0; i < count; ++i) {
            if (SameName(slots[i].name, name)) return i;
        }
        return -1;
    }
    // Whether every entry the store may hold has a slot (else the loop asks the store).
    bool Full() const { return Named() >= capacity; }
    // The entry as the loop sees it: its own last write until the store applied it, else
    // the store's newest value. False when absent.
    bool Read(int slot, Value& out) {
        Slot& s = slots[slot];
        const std::uint32_t version = s.fromStore.Version();
        if (version != s.seenStoreVersion) {
            Published published;
            if (s.fromStore.TryRead(published)) {
                s.seenStoreVersion = version;
                // A value from before the store applied the loop's last write would take it back.
                if (published.loopWritesApplied == s.loopWrites) s.own = published.value;
            }
        }
        out = s.own;
        return s.own.type != 0;
    }
    // Kept at once for the loop's own reads and posted for the store.
    void Store(int slot, const Value& value, int content, bool isStatic) {
        Slot& s = slots[slot];
        s.own = value;
        Write write;
        write.value = value;
        write.number = ++s.loopWrites;
        write.content = content;
        write.isStatic = isStatic;
        s.fromLoop.Write(write);
    }

private:
    struct Published {
        Value value;
        std::uint32_t loopWritesApplied = 0;
    };
    struct Slot {
        std::string name;  // lower case, set once before `named` counts it
        SingleWriterValue<Published> fromStore;
        SingleWriterValue<Write> fromLoop;
        // Store side.
        std::atomic<std::uint32_t> takenLoopVersion{0};  // read unlocked by HasWrite
        std::uint32_t loopWritesApplied = 0;
        // Loop side.
        Value own;
        std::uint32_t seenStoreVersion = 0;
        std::uint32_t loopWrites = 0;
    };

    static bool SameName(const std::string& stored, std::string_view name) {
        if (stored.size() != name.size()) return false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (static_cast<unsigned char>(stored[i]) != std::tolower(static_cast<unsigned char>(name[i]))) return false;
        }
        return true;
    }

    std::unique_ptr<Slot[]> slots;
    int capacity = 0;  // set before `reserved`
    std::atomic<int> named{0};
    std::atomic<bool> reserved{false};
};

using LoopVariables = LoopSlots<VariableValue>;
using LoopMatrices = LoopSlots<MatrixValue>;

}  // namespace Programs

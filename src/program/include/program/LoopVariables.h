#pragma once

// The robot loop's own copy of the program variables. Clients hold the store's lock while
// they allocate and convert positions, so the loop never takes it: it reads the values the
// store published last and keeps its own writes at once, handing them to the store to
// apply off the loop.
//
// Store side: every call with the store's mutex held (one writer at a time); slots are
// named once and never renamed, so a name the loop reads stays valid. Loop side: one
// thread (the loop's), never waits and allocates nothing.

#include "core/Matrix44.h"
#include "core/SingleWriterValue.h"

#include <atomic>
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

class LoopVariables {
public:
    static constexpr int kCapacity = 1024;

    // A write of the loop, as the store applies it.
    struct Write {
        VariableValue value;
        std::uint32_t number = 0;  // the loop's count of its writes to the slot
        int content = 0;           // StoreContentType
        bool isStatic = false;     // for a variable the write creates
    };

    // --- Store side ---
    void Reserve();
    bool IsReserved() const { return reserved.load(std::memory_order_acquire); }
    // The slot named so, named now when new; -1 when not reserved or full.
    int Assign(std::string_view lowerName);
    // -1 when no slot has the name.
    int SlotOf(std::string_view lowerName) const;
    const std::string& Name(int slot) const { return slots[slot].name; }
    int Named() const { return named.load(std::memory_order_acquire); }
    // The value clients see now (type 0: removed).
    void Publish(int slot, const VariableValue& value);
    // Whether the loop wrote the slot since the last take (no lock needed).
    bool HasWrite(int slot) const;
    // The loop's newest write to the slot when one came since the last take.
    bool TakeWrite(int slot, Write& out);

    // --- Loop side ---
    // Case-insensitive; -1 when absent.
    int Find(std::string_view name) const;
    // Whether every variable the store may hold has a slot (else the loop asks the store).
    bool Full() const { return Named() >= kCapacity; }
    // The variable as the loop sees it: its own last write until the store applied it, else
    // the store's newest value. False when absent.
    bool Read(int slot, VariableValue& out);
    // Kept at once for the loop's own reads and posted for the store.
    void Store(int slot, const VariableValue& value, int content, bool isStatic);

private:
    struct Published {
        VariableValue value;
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
        VariableValue own;
        std::uint32_t seenStoreVersion = 0;
        std::uint32_t loopWrites = 0;
    };

    std::unique_ptr<Slot[]> slots;
    std::atomic<int> named{0};
    std::atomic<bool> reserved{false};
};

}  // namespace Programs

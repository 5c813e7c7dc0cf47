/*
 * Keeps up to kCapacity named variable slots, each linking the loop side with the store through
 * two versioned channels. Store keeps the loop's own copy and sends a numbered Write on fromLoop;
 * TakeWrite picks up the newest one and records its number, and Publish sends a value back on
 * fromStore tagged with that number. Read adopts a published value only when its tag equals the
 * loop's own write count. Reserve must run before any other call: the lookups return -1 until
 * then, and the slot calls index slots directly.
 */
#include "program/LoopVariables.h"

#include <cctype>

namespace Programs {

namespace {

// The stored name is already lower case; only the lookup name is lowered, so "Count" matches a
// stored "count".
bool SameName(const std::string& stored, std::string_view name) {
    if (stored.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (static_cast<unsigned char>(stored[i]) != std::tolower(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

}  // namespace

void LoopVariables::Reserve() {
    if (IsReserved()) return;
    slots = std::make_unique<Slot[]>(kCapacity);
    // Room for the usual names: naming a slot later rarely allocates.
    for (int i = 0; i < kCapacity; ++i) {
        slots[i].name.reserve(32);
        // The value a slot starts with is no write of the loop's.
        slots[i].takenLoopVersion.store(slots[i].fromLoop.Version(), std::memory_order_relaxed);
    }
    // This is set last, with release ordering, once every slot has been built.
    reserved.store(true, std::memory_order_release);
}

int LoopVariables::SlotOf(std::string_view lowerName) const {
    if (!IsReserved()) return -1;
    const int count = Named();
    for (int i = 0; i < count; ++i) {
        if (slots[i].name == lowerName) return i;
    }
    return -1;
}

int LoopVariables::Assign(std::string_view lowerName) {
    const int found = SlotOf(lowerName);
    if (found >= 0 || !IsReserved()) return found;
    const int next = Named();
    // When every slot is named, a new name gets -1, but names already assigned are still found.
    if (next >= kCapacity) return -1;
    slots[next].name.assign(lowerName.data(), lowerName.size());
    // The name is written before the count is raised with release ordering, so any slot that
    // Named() counts already holds its name.
    named.store(next + 1, std::memory_order_release);
    return next;
}

void LoopVariables::Publish(int slot, const VariableValue& value) {
    Slot& s = slots[slot];
    Published published;
    published.value = value;
    published.loopWritesApplied = s.loopWritesApplied;
    s.fromStore.Write(published);
}

bool LoopVariables::HasWrite(int slot) const {
    const Slot& s = slots[slot];
    return s.fromLoop.Version() != s.takenLoopVersion.load(std::memory_order_relaxed);
}

bool LoopVariables::TakeWrite(int slot, Write& out) {
    Slot& s = slots[slot];
    const std::uint32_t version = s.fromLoop.Version();
    // If TryRead fails, nothing is recorded, so the same write is taken on a later call.
    if (version == s.takenLoopVersion.load(std::memory_order_relaxed) || !s.fromLoop.TryRead(out)) return false;
    s.takenLoopVersion.store(version, std::memory_order_relaxed);
    s.loopWritesApplied = out.number;
    return true;
}

int LoopVariables::Find(std::string_view name) const {
    if (!IsReserved()) return -1;
    const int count = Named();
    for (int i = 0; i < count; ++i) {
        if (SameName(slots[i].name, name)) return i;
    }
    return -1;
}

bool LoopVariables::Read(int slot, VariableValue& out) {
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

void LoopVariables::Store(int slot, const VariableValue& value, int content, bool isStatic) {
    Slot& s = slots[slot];
    s.own = value;
    Write write;
    write.value = value;
    // Numbers start at 1. After two Stores, a value published with loopWritesApplied 1 is ignored
    // by Read until write 2 has been taken.
    write.number = ++s.loopWrites;
    write.content = content;
    write.isStatic = isStatic;
    s.fromLoop.Write(write);
}

}  // namespace Programs

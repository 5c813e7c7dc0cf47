#pragma once

// The calling thread's log sink (LogSingleton::SetThreadSink), so that a scope that sets a
// sink of its own can hand lines on to the one it replaces and put it back.

class LogThreadSink;

namespace LogThreadSinks {

LogThreadSink* Current();  // nullptr: none

}  // namespace LogThreadSinks

/*
 * Filters the log lines that client input causes, so that one client cannot flood the log. A
 * thread-local pointer names the ClientLog whose connection the current thread serves. Serving
 * sets it for one scope and puts the previous value back on exit, so nested scopes unwind
 * correctly. Each ClientLines call passes its line to the log singleton only when that client's
 * throttle admits the line's kind, which is keyed by the address of the text or format pointer. A
 * thread that serves no client logs every line. PeerLog applies a throttle of its own to the
 * connect and disconnect lines.
 */
#include "remote/ClientLog.h"

#include "core/LogSingleton.h"

#include <cstdarg>
#include <cstdio>
#include <cstdint>

namespace Remote {

namespace {

// The client whose bytes this thread serves: a connection's reader thread.
thread_local ClientLog* served = nullptr;

// A thread serving no client is never throttled.
bool Admitted(const void* kind) { return served == nullptr || served->Admit(kind); }

LogSingleton* Log() { return LogSingleton::instance(); }


}  // namespace

ClientLog::ClientLog() : throttle("HVP-Server: lines of client input", kLinesPerKind, kLinesPerClient, kWindow, LogThrottle::Keys::Texts) {}

ClientLog::Serving::Serving(ClientLog& log) : previous(served) { served = &log; }

ClientLog::Serving::~Serving() { served = previous; }

ClientLog* ClientLog::Current() { return served; }

// The throttle key is the address of the kind pointer, not the text it points to.
bool ClientLog::Admit(const void* kind) { return throttle.Admit(reinterpret_cast<std::uintptr_t>(kind)); }

void ClientLog::Flush() { throttle.Flush(); }

// Flushing with a time one window ahead releases every count still held back; used at the end of a
// connection.
void ClientLog::FlushAll() { throttle.Flush(LogThrottle::Clock::now() + kWindow); }

PeerLog::PeerLog() : throttle("HVP-Server: connect and disconnect lines", kLinesPerKind, kLines, kWindow, LogThrottle::Keys::Texts) {}

void PeerLog::add(const char* text) {
    if (throttle.Admit(reinterpret_cast<std::uintptr_t>(text))) Log()->add(text);
}

void PeerLog::addFormat(const char* format, ...) {
    if (!throttle.Admit(reinterpret_cast<std::uintptr_t>(format))) return;
    // Lines longer than 1023 bytes are cut off, and vsnprintf always ends the buffer with a NUL.
    char buffer[1024] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    Log()->add(std::string(buffer));
}

void PeerLog::Flush() { throttle.Flush(); }

void PeerLog::FlushAll() { throttle.Flush(LogThrottle::Clock::now() + kWindow); }

namespace ClientLines {

void add(const char* text) {
    if (Admitted(text)) Log()->add(text);
}

void add(const char* text, int value) {
    if (Admitted(text)) Log()->add(text, value);
}

void add(const char* text, double value) {
    if (Admitted(text)) Log()->add(text, value);
}

void addError(const char* text) {
    if (Admitted(text)) Log()->addError(text);
}

void addFormat(const char* format, ...) {
    if (!Admitted(format)) return;
    // Same truncation as PeerLog::addFormat; the throttle is checked first, so a refused line
    // costs no formatting.
    char buffer[1024] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    Log()->add(std::string(buffer));
}

void addText(const char* kind, const std::string& text) {
    if (Admitted(kind)) Log()->add(text);
}

void Print(const char* kind, const std::string& line) {
    // Through the log's console copy: a console that blocks must not hold the client.
    if (Admitted(kind)) Log()->addConsole(line.c_str());
}

// Like Print, but passes true so the console copy is marked as an error.
void PrintError(const char* kind, const std::string& line) {
    if (Admitted(kind)) Log()->addConsole(line.c_str(), true);
}

}  // namespace ClientLines

}  // namespace Remote

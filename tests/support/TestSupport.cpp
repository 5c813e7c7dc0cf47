/*
 * Provides scoped test helpers that change shared process state and put it back on destruction: a
 * temporary data root removed with its files, the working directory, the log singleton's operation
 * mode and failure reason, its server message callback, and the write-fault environment variable.
 * LogCapture and ServerMessageCapture collect only what the singleton hands out after they are
 * made, draining on each query. The free functions read a whole file and run a shell command. They
 * also prefix a command line with the emulator named in BELVANTO_EMULATOR when the program is
 * built for the same machine as the test binary.
 */
#include "testsupport/TestSupport.h"

#include "core/Filesystem.h"
#include "core/LogSingleton.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace TestSupport {

TempDataRoot::TempDataRoot() {
    // mkdtemp needs a writable, NUL-terminated buffer ending in XXXXXX, which it overwrites in
    // place with the name it created.
    std::string pattern = (fs::temp_directory_path() / "belvanto-root-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("TempDataRoot: mkdtemp failed");
    }
    path_ = buffer.data();
    fs::create_directories(path_ + "/Data");
}

TempDataRoot::~TempDataRoot() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

std::string TempDataRoot::WriteFile(const std::string& relativePath, const std::string& content) const {
    fs::path full = fs::path(path_) / relativePath;
    // Parent folders are created first and an existing file is truncated; a failed open or write
    // throws with the full path.
    fs::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("TempDataRoot: cannot write " + full.string());
    }
    return full.string();
}

std::string TempDataRoot::ReadFile(const std::string& relativePath) const {
    return ReadWholeFile((fs::path(path_) / relativePath).string());
}

// The previous directory is read before the change. A change that fails throws and leaves the
// working directory as it was.
ScopedCwd::ScopedCwd(const std::string& path) : previous_(fs::current_path().string()) {
    fs::current_path(path);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    fs::current_path(previous_, ec);
}

// Discards every message queued before construction, so the capture holds only what is logged
// afterwards.
LogCapture::LogCapture() {
    std::string line;
    while (LogSingleton::instance()->GetLogMessage(&line) > 0) {
    }
}

// Drained lines are kept, so every query sees all messages since construction.
void LogCapture::Drain() {
    std::string line;
    while (LogSingleton::instance()->GetLogMessage(&line) > 0) {
        lines_.push_back(line);
    }
}

const std::vector<std::string>& LogCapture::Lines() {
    Drain();
    return lines_;
}

bool LogCapture::Contains(const std::string& fragment) { return Count(fragment) > 0; }

int LogCapture::Count(const std::string& fragment) {
    Drain();
    int n = 0;
    for (const auto& l : lines_) {
        if (l.find(fragment) != std::string::npos) ++n;
    }
    return n;
}

std::string LogCapture::Joined() {
    Drain();
    std::string all;
    for (const auto& l : lines_) {
        all += l;
        all += '\n';
    }
    return all;
}

ScopedFailState::ScopedFailState()
    : mode_(LogSingleton::instance()->get_opMode()), reason_(LogSingleton::instance()->get_seriousFailReason()) {}

ScopedFailState::~ScopedFailState() {
    LogSingleton::instance()->set_opMode(mode_);
    LogSingleton::instance()->set_seriousFailReason(reason_);
}

ServerMessageCapture::ServerMessageCapture() {
    // Appends under the mutex that Texts, Count and Clear also take, so reads made while messages
    // arrive see a consistent list.
    LogSingleton::instance()->SetServerMessageCallback([this](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.push_back(text);
    });
}

// Removing the callback keeps the singleton from calling into a destroyed capture.
ServerMessageCapture::~ServerMessageCapture() { LogSingleton::instance()->SetServerMessageCallback(nullptr); }

// Returns a copy that stays valid while further messages arrive.
std::vector<std::string> ServerMessageCapture::Texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
}

int ServerMessageCapture::Count(const std::string& fragment) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& t : texts_) n += t.find(fragment) != std::string::npos ? 1 : 0;
    return n;
}

void ServerMessageCapture::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.clear();
}

WriteFault::WriteFault() : flag_(folder_.Path() + "/write-fault") {
    // A value that was already set is kept and put back by the destructor; otherwise the variable
    // is removed again.
    if (const char* old = std::getenv(Filesystem::kWriteFaultEnvironment)) {
        hadOld_ = true;
        old_ = old;
    }
    setenv(Filesystem::kWriteFaultEnvironment, flag_.c_str(), 1);
}

WriteFault::~WriteFault() {
    if (hadOld_) {
        setenv(Filesystem::kWriteFaultEnvironment, old_.c_str(), 1);
    } else {
        unsetenv(Filesystem::kWriteFaultEnvironment);
    }
}

// Fail(true) creates the flag file the environment variable names; Fail(false) removes it and
// ignores a file that is missing.
void WriteFault::Fail(bool on) {
    if (on) {
        std::ofstream(flag_) << "on\n";
    } else {
        std::error_code ec;
        fs::remove(flag_, ec);
    }
}

std::string ReadWholeFile(const std::string& path) {
    // A missing or unreadable file gives an empty string rather than an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string RunCommand(const std::string& command, int* status) {
    std::string output;
    int result = -1;
    // status is -1 when popen fails; otherwise it is what pclose returns, and output holds all the
    // command wrote to its standard output.
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
        result = pclose(pipe);
    }
    if (status != nullptr) *status = result;
    return output;
}

std::vector<std::string> Emulator() {
    std::vector<std::string> words;
    const char* value = std::getenv("BELVANTO_EMULATOR");
    if (value == nullptr) return words;
    std::istringstream in(value);
    // Words are split on whitespace; an unset or blank variable gives an empty list.
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

bool UnderEmulator() { return !Emulator().empty(); }

namespace {

// The ELF machine of a program file (e_machine, at byte 18 in either class); -1 when the
// file is no ELF program (a script, missing).
int ElfMachine(const std::string& path) {
    // A file shorter than 20 bytes fails the read and counts as no program.
    unsigned char header[20] = {};
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return -1;
    if (header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') return -1;
    // EI_DATA 1: little-endian, 2: big-endian.
    return header[5] == 2 ? (header[18] << 8 | header[19]) : (header[19] << 8 | header[18]);
}

}  // namespace

std::vector<std::string> WithEmulator(const std::vector<std::string>& argv) {
    std::vector<std::string> out = Emulator();
    // Only a program built for this build's machine needs the emulator; a host tool the
    // tests start (mosquitto, stdbuf, a script) runs as it is. Under qemu-user
    // /proc/self/exe is the emulated program itself.
    if (!out.empty() && !argv.empty() && ElfMachine(argv[0]) != ElfMachine("/proc/self/exe")) out.clear();
    // With no emulator, or an emulator that was dropped above, argv comes back unchanged;
    // otherwise it follows the emulator words.
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

}  // namespace TestSupport

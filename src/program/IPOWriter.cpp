// Writes program 0 back to a program file: its header, every command with its block
// ends, in file order, so that the file loads as the same program.

#include "program/IPO.h"

#include "ElementWriter.h"
#include "core/Filesystem.h"
#include "core/LogSingleton.h"
#include "core/PathCheck.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Both channels: HVP clients get the MESSAGE, the panel shows it.
void Tell(const std::string& text) { LogSingleton::instance()->DisplayAndServerSetMessage(text); }

// The commands write to a file stream; this one keeps their bytes in memory, so that the
// file itself is replaced in one synced step once the whole program is formatted.
class MemoryFileStream : public std::ofstream {
public:
    MemoryFileStream() { std::ios::rdbuf(&buffer_); }
    std::string Text() const { return buffer_.str(); }

private:
    std::stringbuf buffer_;
};

bool SameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

}  // namespace

int IPO::WriteXMLFile(int /*unused*/, const char* fileName) {
    LogSingleton* log = LogSingleton::instance();
    const std::string target = fileName != nullptr ? fileName : "";
    if (!Filesystem::IsSafeRelativePath(target)) {
        log->addError("IPO:    Cannot write, file name not allowed: " + target);
        Tell("No Program to write");
        return -1;
    }
    const std::string folder = log->get_rootPath() + "Data/Programs/";
    const std::string path = folder + target;
    std::vector<std::shared_ptr<Command>> commands;
    std::vector<HeaderAttributes> headers;
    // Each sub-program with the program that calls it.
    std::vector<std::pair<std::string, std::string>> subPrograms;
    {
        std::lock_guard<std::mutex> lock(programMutex);
        if (!programs.empty()) {
            commands = programs[0].commands;
            headers = programs[0].headers;
        }
        for (size_t i = 1; i < programs.size(); ++i) {
            const int caller = programs[i].ancestors.empty() ? 0 : *programs[i].ancestors.begin();
            const bool inside = caller >= 0 && caller < static_cast<int>(programs.size());
            subPrograms.emplace_back(programs[i].name, programs[inside ? static_cast<size_t>(caller) : 0].name);
        }
    }
    // Overwriting a sub-program with its caller would destroy the sub and leave a file
    // that calls itself, which no load accepts. Compared by name and by the file itself
    // (another spelling of the same path, a link).
    std::string calledBy;
    for (const auto& sub : subPrograms) {
        if (sub.first == target || SameFile(folder + sub.first, path)) {
            calledBy = sub.second;
            break;
        }
    }
    if (commands.empty()) {
        log->add("IPO:    Cannot write, no Program loaded");
        Tell("No Program to write");
        return -1;
    }
    if (!calledBy.empty()) {
        log->addError("IPO:    Cannot write program file " + path + ": " + calledBy + " calls it as a sub program");
        Tell("Not written: " + target + " is a sub program of " + calledBy);
        return -1;
    }

    log->add("IPO: Starting to write XML program file " + path);
    MemoryFileStream out;
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>" << "<Program>";
    for (const HeaderAttributes& header : headers) {
        ElementWriter::Line line(out, "Header");
        for (const auto& attribute : header) {
            line.Text(attribute.first.c_str(), attribute.second);
        }
        line.Close();
    }
    const int count = static_cast<int>(commands.size());
    int written = 0;
    for (const auto& command : commands) {
        const std::streampos before = out.tellp();
        command->WriteXML(&out, count);
        // A command without a writer writes nothing; saving the rest would store another
        // program than the one loaded.
        if (out.tellp() == before) {
            log->addFormat("IPO:    Cannot write program: command %d (%s) cannot be written to a file", written,
                           command->className.c_str());
            Tell("Program cannot be written");
            return -1;
        }
        for (const Command::BlockEnd end : command->blockEndsAfter) {
            ElementWriter::Bare(out, Command::BlockEndTag(end));
        }
        ++written;
    }
    out << "</Program>";
    // Synced before and after its rename, as the project file is: "N Cmds written" holds
    // across a power cut, and a failed write leaves the old file whole.
    if (!Filesystem::WriteFileAtomic(path, out.Text())) {
        const std::string why = std::strerror(errno);
        log->addError("IPO:    Cannot write program file " + path + ": " + why);
        Tell("Could not write " + target + ": " + why);
        return -1;
    }

    char line[256];
    std::snprintf(line, sizeof(line), "IPO: XML program file written with %d commands", written);
    log->add(line);
    std::snprintf(line, sizeof(line), "%d Cmds written", written);
    Tell(line);
    return written;
}

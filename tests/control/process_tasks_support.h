#pragma once

// The threads of a running process as /proc shows them: name, CPU time, wake-ups and
// scheduling.

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace AppTest {

struct TaskSample {
    std::string name;
    long long ticks = 0;  // utime + stime
    // Voluntary context switches: each is a sleep that ended. Involuntary ones are other
    // processes taking the core, which a busy host adds without the thread waking.
    long long switches = 0;
    int rtPriority = 0;  // real-time priority, 0 for normal scheduling
    int policy = 0;      // SCHED_OTHER, SCHED_FIFO, ...
    std::string cpus;    // the CPUs it may run on, as a list ("0-7", "3")
};

// By thread id.
inline std::map<int, TaskSample> SampleTasks(pid_t pid) {
    std::map<int, TaskSample> out;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(base.c_str());
    if (dir == nullptr) return out;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = base + "/" + entry->d_name;
        TaskSample s;
        std::ifstream(task + "/comm") >> s.name;
        std::string stat;
        std::getline(std::ifstream(task + "/stat") >> std::ws, stat);
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 41 && rest >> field; ++i) {
            if (i == 14 || i == 15) s.ticks += std::stoll(field);
            if (i == 40) s.rtPriority = std::atoi(field.c_str());
            if (i == 41) s.policy = std::atoi(field.c_str());
        }
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                s.switches += std::stoll(line.substr(line.find(':') + 1));
            } else if (line.rfind("Cpus_allowed_list:", 0) == 0) {
                std::istringstream(line.substr(line.find(':') + 1)) >> s.cpus;
            }
        }
        out[std::atoi(entry->d_name)] = s;
    }
    closedir(dir);
    return out;
}

}  // namespace AppTest

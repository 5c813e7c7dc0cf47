#pragma once

// The robot loop's cycles as the CAN hub recorded them: the reception times of joint 1's
// set-point frames in the pcap file (on the real-time clock, as RealtimeMicros), and the
// spread of the intervals between them.

#include <arpa/inet.h>
#include <linux/can.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace AppTest {

inline std::int64_t RealtimeMicros() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Reception times (µs, real time) of joint 1's set-point frames in the hub's recording.
inline std::vector<std::int64_t> SetPointStamps(const std::string& pcapPath) {
    std::vector<std::int64_t> stamps;
    std::FILE* f = std::fopen(pcapPath.c_str(), "rb");
    if (f == nullptr) return stamps;
    unsigned char header[24];
    if (std::fread(header, sizeof header, 1, f) == 1) {
        std::uint32_t record[4];
        std::vector<unsigned char> data;
        while (std::fread(record, sizeof record, 1, f) == 1 && record[2] > 0 && record[2] < 4096) {
            data.resize(record[2]);
            if (std::fread(data.data(), data.size(), 1, f) != 1) break;
            if (data.size() < 16) continue;
            std::uint32_t id;
            std::memcpy(&id, data.data(), sizeof id);
            const unsigned char command = data[8];
            if ((ntohl(id) & CAN_SFF_MASK) == 0x10 && (command == 0x14 || command == 0x16 || command == 0x25)) {
                stamps.push_back(static_cast<std::int64_t>(record[0]) * 1000000 + record[1]);
            }
        }
    }
    std::fclose(f);
    return stamps;
}

// The intervals between the stamps within [from, to].
inline std::vector<std::int64_t> IntervalsWithin(const std::vector<std::int64_t>& stamps, std::int64_t from,
                                                 std::int64_t to) {
    std::vector<std::int64_t> intervals;
    std::int64_t last = -1;
    for (std::int64_t stamp : stamps) {
        if (stamp < from || stamp > to) continue;
        if (last >= 0) intervals.push_back(stamp - last);
        last = stamp;
    }
    return intervals;
}

struct Spread {
    std::int64_t median = 0, p99 = 0, p999 = 0, max = 0;
    double mean = 0.0;
    size_t count = 0;
};

inline Spread SpreadOf(std::vector<std::int64_t> intervals) {
    Spread s;
    s.count = intervals.size();
    if (intervals.empty()) return s;
    double sum = 0.0;
    for (std::int64_t v : intervals) sum += static_cast<double>(v);
    s.mean = sum / static_cast<double>(intervals.size());
    std::sort(intervals.begin(), intervals.end());
    const auto at = [&](double p) { return intervals[static_cast<size_t>(p * static_cast<double>(intervals.size() - 1))]; };
    s.median = at(0.5);
    s.p99 = at(0.99);
    s.p999 = at(0.999);
    s.max = intervals.back();
    return s;
}

}  // namespace AppTest

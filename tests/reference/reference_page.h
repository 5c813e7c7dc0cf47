#pragma once

// Reading the reference pages under docs/reference/ for their checks: the sections of a
// page, the rows of its tables, the code spans of a cell, address ranges ("61-69",
// "10, 11"), and what of a list the page lacks. Header-only, no test framework.

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace Reference {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string SourcePath(const std::string& relative) { return std::string(BELVANTO_SOURCE_DIR) + "/" + relative; }

inline std::string Page(const std::string& name) { return ReadFile(SourcePath("docs/reference/" + name)); }

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

inline std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

struct Section {
    std::string heading;  // the heading line without its "#" marks
    std::string body;
};

// The page cut at every heading of level 2 or 3.
inline std::vector<Section> Sections(const std::string& page) {
    std::vector<Section> sections(1);
    for (const std::string& line : Lines(page)) {
        if (line.rfind("## ", 0) == 0 || line.rfind("### ", 0) == 0) {
            sections.push_back({Trim(line.substr(line.find(' '))), ""});
        } else {
            sections.back().body += line + "\n";
        }
    }
    return sections;
}

// The body of the first section whose heading begins with heading (empty when none).
inline std::string SectionBody(const std::string& page, const std::string& heading) {
    for (const Section& s : Sections(page)) {
        if (s.heading.rfind(heading, 0) == 0) return s.body;
    }
    return "";
}

// The cells of every table row of text, header and separator rows left out.
inline std::vector<std::vector<std::string>> TableRows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    bool header = true;
    for (const std::string& raw : Lines(text)) {
        const std::string line = Trim(raw);
        if (line.empty() || line[0] != '|') {
            header = true;
            continue;
        }
        if (line.find("---") != std::string::npos) continue;
        if (header) {
            header = false;
            continue;
        }
        std::vector<std::string> cells;
        std::string cell;
        bool code = false;
        for (std::size_t i = 1; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '`') code = !code;
            // "\|" is a bar inside a cell; a bar inside a code span belongs to it as well.
            if (c == '|' && line[i - 1] != '\\' && !code) {
                cells.push_back(Trim(cell));
                cell.clear();
            } else {
                cell += c;
            }
        }
        rows.push_back(cells);
    }
    return rows;
}

// The code spans of text, in order.
inline std::vector<std::string> CodeSpans(const std::string& text) {
    std::vector<std::string> spans;
    std::size_t at = 0;
    while ((at = text.find('`', at)) != std::string::npos) {
        const std::size_t end = text.find('`', at + 1);
        if (end == std::string::npos) break;
        spans.push_back(text.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return spans;
}

// The first code span of a cell, or the cell.
inline std::string Keyword(const std::string& cell) {
    const std::vector<std::string> spans = CodeSpans(cell);
    return spans.empty() ? cell : spans.front();
}

// The numbers a cell names: "51", "61-69", "10, 11", "120-183"; empty when it names none.
inline std::set<int> Numbers(const std::string& cell) {
    std::set<int> numbers;
    static const std::regex item(R"((\d+)(?:\s*-\s*(\d+))?)");
    for (auto it = std::sregex_iterator(cell.begin(), cell.end(), item); it != std::sregex_iterator(); ++it) {
        const int first = std::stoi((*it)[1]);
        const int last = (*it)[2].matched ? std::stoi((*it)[2]) : first;
        for (int n = first; n <= last; ++n) numbers.insert(n);
    }
    return numbers;
}

// Every string literal of source that the pattern's first group captures.
inline std::vector<std::string> Captured(const std::string& source, const std::string& pattern) {
    std::vector<std::string> found;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(source.begin(), source.end(), re); it != std::sregex_iterator(); ++it) {
        found.push_back((*it)[1]);
    }
    return found;
}

// "61, 62, 63, 70" as "61-63, 70".
inline std::string Ranges(const std::set<int>& numbers) {
    std::string text;
    for (auto it = numbers.begin(); it != numbers.end();) {
        const int first = *it;
        int last = first;
        while (++it != numbers.end() && *it == last + 1) last = *it;
        if (!text.empty()) text += ", ";
        text += std::to_string(first) + (last > first ? "-" + std::to_string(last) : "");
    }
    return text;
}

// --- the robot file ---

// An element or attribute name as a pattern: a printf form ("A%dMin", "AJJ%c%d") or a
// name; digits stand for any number, so "A1Min" on the page covers "A4Min" and "A%dMin".
inline std::string NamePattern(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%' && i + 1 < name.size()) {
            out += name[i + 1] == 'c' ? "[A-Z]" : "[0-9]+";
            ++i;
        } else if (std::isdigit(static_cast<unsigned char>(name[i]))) {
            while (i + 1 < name.size() && std::isdigit(static_cast<unsigned char>(name[i + 1]))) ++i;
            out += "[0-9]+";
        } else if (std::isalnum(static_cast<unsigned char>(name[i])) || name[i] == '_') {
            out += name[i];
        } else {
            out += std::string("\\") + name[i];
        }
    }
    return out;
}

// Whether a name on the page stands for a name of the code; the code's may be a printf form.
inline bool NamesMatch(const std::string& onPage, const std::string& inCode) {
    if (NamePattern(onPage) == NamePattern(inCode)) return true;
    return inCode.find('%') != std::string::npos && std::regex_match(onPage, std::regex(NamePattern(inCode)));
}

inline bool SpansName(const std::string& text, const std::string& name) {
    for (const std::string& span : CodeSpans(text)) {
        if (NamesMatch(span, name)) return true;
    }
    return false;
}

// The (element, attribute) pairs the robot-file page does not document. An attribute counts
// as documented when it is a code span in a section of the page whose heading or text names
// the element as a code span too; an empty element: anywhere on the page; an empty
// attribute: the element alone. Point it at the readers' tables of known attributes:
//     EXPECT_EQ(Reference::MissingFromRobotFilePage(Reference::Page("robot-file.md"), pairs), "");
inline std::string MissingFromRobotFilePage(const std::string& page,
                                            const std::vector<std::pair<std::string, std::string>>& pairs) {
    const std::vector<Section> sections = Sections(page);
    std::string missing;
    for (const auto& [element, attribute] : pairs) {
        bool found = false;
        for (const Section& s : sections) {
            const std::string whole = s.heading + "\n" + s.body;
            const bool elementHere = element.empty() || SpansName(s.heading, element) || SpansName(s.body, element);
            if (elementHere && (attribute.empty() || SpansName(whole, attribute))) found = true;
        }
        if (!found) missing += (element.empty() ? "*" : element) + "/" + (attribute.empty() ? "*" : attribute) + " ";
    }
    return missing;
}

}  // namespace Reference

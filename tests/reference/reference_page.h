#pragma once

// Reading the reference pages under docs/reference/ for their checks: the sections of a
// page, the rows of its tables, the code spans of a cell, address ranges ("61-69",
// "10, 11"), what of a list the page lacks, and the robot-file page against the controller's
// tables of the robot file. Header-only, no test framework.

#include "kinematics/RobotFileSchema.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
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

// The cells of one table line ("| a | b |"): a bar inside a code span or written "\\|" belongs to
// its cell.
inline std::vector<std::string> Cells(const std::string& line) {
    std::vector<std::string> cells;
    std::string cell;
    bool code = false;
    for (std::size_t i = 1; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '`') code = !code;
        if (c == '|' && line[i - 1] != '\\' && !code) {
            cells.push_back(Trim(cell));
            cell.clear();
        } else {
            cell += c;
        }
    }
    return cells;
}

struct Table {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;  // separator row left out
};

// The tables of text, in order.
inline std::vector<Table> Tables(const std::string& text) {
    std::vector<Table> tables;
    bool inTable = false;
    for (const std::string& raw : Lines(text)) {
        const std::string line = Trim(raw);
        if (line.empty() || line[0] != '|') {
            inTable = false;
            continue;
        }
        if (!inTable) {
            tables.push_back({Cells(line), {}});
            inTable = true;
            continue;
        }
        if (line.find("---") != std::string::npos) continue;
        tables.back().rows.push_back(Cells(line));
    }
    return tables;
}

// The cells of every table row of text, header and separator rows left out.
inline std::vector<std::vector<std::string>> TableRows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    for (const Table& table : Tables(text)) rows.insert(rows.end(), table.rows.begin(), table.rows.end());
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

// --- the robot file's attribute tables ---

inline constexpr char kEllipsis[] = "\xE2\x80\xA6";  // "…"

// "A1" and "A9" as A1, A2 .. A9: names that differ in one number only; empty when they do not.
inline std::vector<std::string> NumberedRange(const std::string& first, const std::string& last) {
    static const std::regex form(R"(([^0-9]*)([0-9]+)(.*))");
    std::smatch a;
    std::smatch b;
    if (!std::regex_match(first, a, form) || !std::regex_match(last, b, form) || a[1] != b[1] || a[3] != b[3]) return {};
    const int from = std::stoi(a[2].str());
    const int to = std::stoi(b[2].str());
    std::vector<std::string> names;
    for (int n = from; n <= to; ++n) names.push_back(a[1].str() + std::to_string(n) + a[3].str());
    return names;
}

// The names text gives as code spans, "`A1` … `A9`" standing for A1 to A9 (a range whose ends
// differ otherwise stands for its two ends).
inline std::vector<std::string> ListedNames(const std::string& text) {
    std::vector<std::string> names;
    bool range = false;
    std::size_t at = 0;
    while ((at = text.find('`', at)) != std::string::npos) {
        const std::size_t end = text.find('`', at + 1);
        if (end == std::string::npos) break;
        const std::string name = text.substr(at + 1, end - at - 1);
        const std::vector<std::string> expanded =
            range && !names.empty() ? NumberedRange(names.back(), name) : std::vector<std::string>{};
        if (expanded.size() > 1) {
            names.pop_back();
            names.insert(names.end(), expanded.begin(), expanded.end());
        } else {
            names.push_back(name);
        }
        at = end + 1;
        const std::size_t next = text.find('`', at);
        range = next != std::string::npos && Trim(text.substr(at, next - at)) == kEllipsis;
    }
    return names;
}

// The names a heading begins with, before its first other word: "`JointVelocities`,
// `JointAccelerations` (…)" the two, "`Joint0` … `Joint15` in `BusConfiguration`" Joint0 to
// Joint15, "`Kinematic` of `SCARA-RRR`" Kinematic.
inline std::vector<std::string> LeadingNames(const std::string& heading) {
    std::size_t i = 0;
    while (i < heading.size()) {
        if (heading[i] == '`') {
            const std::size_t end = heading.find('`', i + 1);
            if (end == std::string::npos) break;
            i = end + 1;
        } else if (heading[i] == ',' || heading[i] == ' ') {
            ++i;
        } else if (heading.compare(i, 3, kEllipsis) == 0) {
            i += 3;
        } else if (heading.compare(i, 4, "and ") == 0) {
            i += 4;
        } else {
            break;
        }
    }
    return ListedNames(heading.substr(0, i));
}

// One row of an attribute table of the robot-file page (a table with an "Attribute" column).
struct AttributeRow {
    std::string heading;
    std::vector<std::string> elements;  // the names the section's heading begins with
    std::vector<std::string> types;     // the robot types the heading names; empty: every type
    std::vector<std::string> names;     // the attributes of the row
    std::string required;               // the "Required" cell without its reason numbers
};

inline std::vector<AttributeRow> AttributeRows(const std::string& page, const std::set<std::string>& robotTypes) {
    std::vector<AttributeRow> rows;
    for (const Section& s : Sections(page)) {
        std::vector<std::string> types;
        for (const std::string& span : CodeSpans(s.heading)) {
            if (robotTypes.count(span) != 0) types.push_back(span);
        }
        for (const Table& table : Tables(s.body)) {
            const auto column = [&table](const char* name) {
                return static_cast<std::size_t>(std::find(table.header.begin(), table.header.end(), name) -
                                                table.header.begin());
            };
            const std::size_t attribute = column("Attribute");
            const std::size_t required = column("Required");
            if (attribute == table.header.size()) continue;
            for (const std::vector<std::string>& cells : table.rows) {
                AttributeRow row{s.heading, LeadingNames(s.heading), types, {}, ""};
                if (attribute < cells.size()) row.names = ListedNames(cells[attribute]);
                if (required < cells.size()) row.required = Trim(cells[required].substr(0, cells[required].find(" (")));
                rows.push_back(row);
            }
        }
    }
    return rows;
}

// What the "Required" column says for a need.
inline std::string NeedOnPage(RobotFile::Need need) {
    switch (need) {
        case RobotFile::Need::Optional: return "no";
        case RobotFile::Need::Required: return "yes";
        case RobotFile::Need::PerJoint: return "per joint";
        case RobotFile::Need::Backlash: return "where the protocol compensates backlash";
    }
    return "?";
}

// The table of a robot type that an element name on the page stands for ("Joints" and
// "Joint3" are the bus's); nullptr when the type does not read it.
inline const RobotFile::Element* TableOf(const std::vector<RobotFile::Element>& elements, const std::string& name) {
    if (const RobotFile::Element* e = RobotFile::FindElement(elements, name)) return e;
    return RobotFile::FindElement(elements, "BusConfiguration/" + name);
}

inline bool Knows(const RobotFile::Element& element, const std::string& attribute) {
    return std::any_of(element.attributes.begin(), element.attributes.end(),
                       [&attribute](const RobotFile::Attribute& a) { return a.name == attribute; });
}

// Where the robot-file page and the controller's tables of the robot file differ, one line
// each, sorted (an attribute's line ends with the robot types it concerns unless these are
// all that read its element); empty where they agree:
//  - every attribute of every robot type's tables is a row in a section whose heading begins
//    with its element and, where the heading names robot types, names that type; the row's
//    "Required" says the attribute's need ("yes", "per joint", "where the protocol compensates
//    backlash", "no");
//  - every row names attributes that the tables of its heading's elements know, for the types
//    the heading names (any type where it names none);
//  - every type a heading names reads the heading's elements.
inline std::string RobotFilePageAgainstTables(const std::string& page) {
    const std::vector<std::string> types = RobotFile::KinematicTypes();
    std::map<std::string, std::vector<RobotFile::Element>> tables;
    for (const std::string& type : types) tables[type] = RobotFile::Elements(type);
    const std::vector<AttributeRow> rows = AttributeRows(page, std::set<std::string>(types.begin(), types.end()));
    const auto covers = [](const AttributeRow& row, const std::string& type) {
        return row.types.empty() || std::find(row.types.begin(), row.types.end(), type) != row.types.end();
    };
    std::set<std::string> faults;

    // The faults of attributes, with the types they concern; and the types that read each element.
    std::map<std::pair<std::string, std::string>, std::set<std::string>> ofTypes;
    std::map<std::string, std::set<std::string>> readers;
    for (const std::string& type : types) {
        for (const RobotFile::Element& element : tables[type]) {
            readers[element.name].insert(type);
            for (const RobotFile::Attribute& a : element.attributes) {
                const std::string what = element.name + "/" + a.name + ": ";
                bool found = false;
                for (const AttributeRow& row : rows) {
                    if (!covers(row, type) || std::find(row.names.begin(), row.names.end(), a.name) == row.names.end()) {
                        continue;
                    }
                    const bool under = std::any_of(row.elements.begin(), row.elements.end(), [&](const std::string& e) {
                        const RobotFile::Element* table = TableOf(tables[type], e);
                        return table != nullptr && table->name == element.name;
                    });
                    if (!under) continue;
                    found = true;
                    if (row.required != NeedOnPage(a.need)) {
                        ofTypes[{element.name, what + "Required says \"" + row.required + "\", the tables \"" +
                                                   NeedOnPage(a.need) + "\""}]
                            .insert(type);
                    }
                }
                if (!found) ofTypes[{element.name, what + "not on the page"}].insert(type);
            }
        }
    }
    for (const auto& [fault, forTypes] : ofTypes) {
        std::string list;
        for (const std::string& type : forTypes) list += (list.empty() ? "" : ", ") + type;
        faults.insert(fault.second + (forTypes == readers[fault.first] ? "" : " (" + list + ")"));
    }

    for (const AttributeRow& row : rows) {
        const std::string where = " (\"" + row.heading + "\")";
        if (row.elements.empty()) faults.insert("a table of attributes under no element" + where);
        if (row.names.empty()) faults.insert("a row that names no attribute" + where);
        std::set<std::string> done;  // the tables already judged: "Joint0" … "Joint15" are one
        for (const std::string& e : row.elements) {
            const auto first = std::find_if(types.begin(), types.end(),
                                            [&](const std::string& type) { return TableOf(tables[type], e) != nullptr; });
            if (first != types.end() && !done.insert(TableOf(tables[*first], e)->name).second) continue;
            bool read = false;
            std::set<std::string> known;
            for (const std::string& type : types) {
                if (!covers(row, type)) continue;
                const RobotFile::Element* table = TableOf(tables[type], e);
                if (table == nullptr) {
                    if (!row.types.empty()) faults.insert(type + " does not read " + e + where);
                    continue;
                }
                read = true;
                for (const std::string& n : row.names) {
                    if (Knows(*table, n)) known.insert(n);
                }
            }
            if (!read) faults.insert(e + ": no robot type reads it" + where);
            for (const std::string& n : row.names) {
                if (known.count(n) == 0) faults.insert(e + "/" + n + ": no table knows it" + where);
            }
        }
    }

    std::string text;
    for (const std::string& fault : faults) text += fault + "\n";
    return text;
}

// The element and attribute names an XML reader's source takes: FirstChildElement("X"),
// ->Attribute("X"), Query…Attribute("X", …), …AttribOrDefault(e, "X", …), numbers.Read(e, "X",
// …), ReadFinite(*e, "X", …), {"X", &field} tables, tag == "X", companion("X"); a name built
// with a number ("JointToRef" + std::to_string(i)) as its stem. Writers (SetAttribute) are
// not matched.
inline std::set<std::string> NamesReadBy(const std::string& source) {
    static const char* const kPatterns[] = {
        R"rx((?:FirstChildElement|NextSiblingElement)\("(\w+)"\))rx",
        R"rx([>.]Attribute\("(\w+)")rx",
        R"rx(Query\w*Attribute\("(\w+)")rx",
        R"rx(AttribOrDefault\(\w+, "(\w+)")rx",
        R"rx(ProjectBool(?:OrDefault)?\(\*\w+, "(\w+)")rx",
        R"rx(\.Read\(&?\w+, "(\w+)")rx",
        R"rx(ReadFinite\(\*?\w+, "(\w+)")rx",
        R"rx(XmlNumber::(?:Query|ReadInteger)\w*\(\*?\w+, "(\w+)")rx",
        R"rx(\{"(\w+)", &)rx",
        R"rx(tag == "(\w+)")rx",
        R"rx(companion\("(\w+)"\))rx",
        R"rx(\("(\w+)" \+ std::to_string)rx",
        // The program readers' own helpers.
        R"rx([>.](?:Int|Bool|Float|Double|Unsigned)Attribute\("(\w+)")rx",
        R"rx(NumberAttribute::\w+\(\*?\w+, "(\w+)")rx",
        R"rx(Read(?:String|Int|Bool|Float)\(\*?\w+, "(\w+)")rx",
        R"rx(\bfinite\("(\w+)"\))rx",
        R"rx(\bread\("(\w+)", &)rx",
        R"rx(\btext\("(\w+)"\))rx",
        R"rx(\{"(\w+)", &Make<)rx",
        R"rx(strcmp\(tag, "(\w+)"\))rx",
    };
    std::set<std::string> names;
    for (const char* pattern : kPatterns) {
        for (const std::string& name : Captured(source, pattern)) names.insert(name);
    }
    // Lists of names read in a loop: const char* names[6] = {"xMin", "yMin", …}.
    for (const std::string& list : Captured(source, R"rx(const char\*(?: const)? names\[\d*\] = \{([^}]*)\})rx")) {
        for (const std::string& name : Captured(list, R"rx("(\w+)")rx")) names.insert(name);
    }
    return names;
}

// What a page lacks of names (each as a code span, or numbered from 0 as `name0`) and what its
// tables name, in any cell but the last, that is not among them; empty when the two agree.
inline std::string PageAgainstNames(const std::string& page, const std::set<std::string>& names) {
    std::set<std::string> spans;
    for (const std::string& span : ListedNames(page)) spans.insert(span);
    std::string faults;
    for (const std::string& name : names) {
        if (spans.count(name) == 0 && spans.count(name + "0") == 0) faults += "missing on the page: " + name + "\n";
    }
    for (const auto& row : TableRows(page)) {
        for (std::size_t c = 0; c + 1 < row.size(); ++c) {
            for (const std::string& span : CodeSpans(row[c])) {
                std::string stem = span;
                while (!stem.empty() && std::isdigit(static_cast<unsigned char>(stem.back()))) stem.pop_back();
                if (names.count(span) == 0 && names.count(stem) == 0) faults += "read by no reader: " + span + "\n";
            }
        }
    }
    return faults;
}

}  // namespace Reference

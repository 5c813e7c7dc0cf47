// Program file loader of the interpreter: load requests, the loading thread, the file
// reader with its element set-up, sub-programs and the header check.

#include "program/IPO.h"
#include "core/RealTime.h"

#include "IPOInternals.h"
#include "IPOLinker.h"
#include "core/Filesystem.h"
#include "core/LogSingleton.h"
#include "core/LogThreadSinkAccess.h"
#include "core/PathCheck.h"
#include "core/StringHelper.h"
#include "program/AttributeText.h"
#include "program/CommandCamera.h"
#include "program/CommandCircular.h"
#include "program/CommandComment.h"
#include "program/CommandDIO.h"
#include "program/CommandGripper.h"
#include "program/CommandIf.h"
#include "program/CommandJoint.h"
#include "program/CommandLinear.h"
#include "program/CommandLoop.h"
#include "program/CommandMathFunction.h"
#include "program/CommandMatrix.h"
#include "program/CommandMatrixDefinition.h"
#include "program/CommandMatrixQuery.h"
#include "program/CommandPause.h"
#include "program/CommandPlugin.h"
#include "program/CommandRelative.h"
#include "program/CommandSetVelocity.h"
#include "program/CommandStop.h"
#include "program/CommandStoreData.h"
#include "program/CommandSub.h"
#include "program/CommandSystem.h"
#include "program/CommandWait.h"
#include "core/ThreadName.h"

#include <malloc.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

// One command element: the class it creates and what the loader sets up besides the
// command's own attributes.
struct ElementSpec {
    const char* tag;
    std::shared_ptr<Command> (*make)();
    IpoLinker::Block opens;
    bool jointMaxVelocities;  // Command::InitJointMaxVelocities with the interpreter's maxima
    bool capVelocity;         // runs at most at the Cartesian maximum (the value is kept)
    void (*setUp)(Command& command, IPO& ipo);
};

template <typename T>
std::shared_ptr<Command> Make() {
    return std::make_shared<T>();
}

void NoSetUp(Command&, IPO&) {}

template <typename T>
void Offsets(Command& command, IPO& ipo) {
    T& c = static_cast<T&>(command);
    c.jointOffsets = IpoInternals::JointOffset(ipo);
    c.cartesianOffsets = IpoInternals::CartesianOffset(ipo);
}

void MainInterpreter(Command& command, IPO& ipo) { command.interpreter = IpoInternals::MainInterpreter(ipo); }
void ThisInterpreter(Command& command, IPO& ipo) { command.interpreter = &ipo; }

void Plugin(Command& command, IPO& ipo) {
    static_cast<CommandPlugin&>(command).pluginManager = ipo.GetPluginManager();
    IpoInternals::PluginsNeeded(ipo).store(true);
}

using Block = IpoLinker::Block;

const ElementSpec kElements[] = {
    {"Linear", &Make<CommandLinear>, Block::None, true, true, &Offsets<CommandLinear>},
    {"Circular", &Make<CommandCircular>, Block::None, true, true, &NoSetUp},
    {"Relative", &Make<CommandRelative>, Block::None, true, true, &Offsets<CommandRelative>},
    {"Joint", &Make<CommandJoint>, Block::None, true, false, &Offsets<CommandJoint>},
    {"Comment", &Make<CommandComment>, Block::None, false, false, &NoSetUp},
    {"Pause", &Make<CommandPause>, Block::None, false, false, &MainInterpreter},
    {"Stop", &Make<CommandStop>, Block::None, false, false, &MainInterpreter},
    {"Wait", &Make<CommandWait>, Block::None, false, false, &NoSetUp},
    {"Store", &Make<CommandStoreData>, Block::None, false, false, &ThisInterpreter},
    {"MathOperator", &Make<CommandMathFunction>, Block::None, false, false, &NoSetUp},
    {"Plugin", &Make<CommandPlugin>, Block::None, true, false, &Plugin},
    {"Camera", &Make<CommandCamera>, Block::None, true, false, &NoSetUp},
    {"System", &Make<CommandSystem>, Block::None, false, false, &NoSetUp},
    {"Output", &Make<CommandDIO>, Block::None, false, false, &NoSetUp},
    {"Gripper", &Make<CommandGripper>, Block::None, true, false, &NoSetUp},
    {"SetVel", &Make<CommandSetVelocity>, Block::None, true, false, &NoSetUp},
    {"Sub", &Make<CommandSub>, Block::None, false, false, &NoSetUp},
    {"MatrixDefinition", &Make<CommandMatrixDefinition>, Block::None, false, false, &ThisInterpreter},
    {"MatrixQuery", &Make<CommandMatrixQuery>, Block::None, false, false, &ThisInterpreter},
    {"Loop", &Make<CommandLoop>, Block::Loop, false, false, &NoSetUp},
    {"Matrix", &Make<CommandMatrix>, Block::Matrix, false, false, &NoSetUp},
    {"If", &Make<CommandIf>, Block::If, false, false, &NoSetUp},
};

// The motion elements run their velocity and acceleration percentages at most at 100, as
// the direct moves do: above it a joint would run past its JointVelocities.
constexpr float kMaxMotionPercent = 100.0f;

bool IsMotionElement(const ElementSpec& spec) { return spec.capVelocity || std::strcmp(spec.tag, "Joint") == 0; }

void CapMotionPercentages(Command& command, const char* tag) {
    auto cap = [&](float& value, const char* what) {
        if (!(value > kMaxMotionPercent)) return;
        LogSingleton::instance()->addFormat("IPO: %s Nr. %d: %s %.1f%% above 100%%, runs at 100%%", tag,
                                            command.number, what, static_cast<double>(value));
        value = kMaxMotionPercent;
    };
    cap(command.velJointPercent, "velocity");
    cap(command.accPercent, "acceleration");
}

const ElementSpec* FindElement(const char* tag) {
    for (const ElementSpec& e : kElements) {
        if (std::strcmp(e.tag, tag) == 0) return &e;
    }
    return nullptr;
}

[[noreturn]] void UnknownElement(const char* tag) {
    char text[256];
    std::snprintf(text, sizeof(text), "Unknown command '%s' in program", tag);
    throw std::runtime_error(text);
}

// LoadXMLFile2Into's result for a main program file that holds no command: nothing is
// installed, the clients are told, and what was loaded before stays.
constexpr int kNothingToLoad = -5;

// "<Tag> at line N": where a refusal points to in the file.
std::string Where(const tinyxml2::XMLElement& e) {
    return std::string(e.Name()) + " at line " + std::to_string(e.GetLineNum());
}

// "<Tag> Nr. N at line L" for a command that carries its number: the number is what the
// front end shows.
std::string Where(const tinyxml2::XMLElement& e, const Command& command) {
    if (e.Attribute("Nr") == nullptr) return Where(e);
    return std::string(e.Name()) + " Nr. " + std::to_string(command.number) + " at line " +
           std::to_string(e.GetLineNum());
}

// Every attribute of element and of the elements inside it decoded strictly in place
// (the document keeps entities as written); throws with the element, its line, the
// attribute and why when a value cannot be taken exactly.
// decoded and why are working buffers, reused across the whole document.
void DecodeAttributes(tinyxml2::XMLElement& element, std::string& decoded, std::string& why) {
    for (const tinyxml2::XMLAttribute* a = element.FirstAttribute(); a != nullptr; a = a->Next()) {
        if (!AttributeText::Decode(a->Value(), decoded, why)) {
            throw std::runtime_error(Where(element) + ": attribute '" + a->Name() + "': " + why);
        }
        if (decoded != a->Value()) {
            // Replaces the value in place: the attribute order stays as written.
            element.SetAttribute(a->Name(), decoded.c_str());
        }
    }
    for (tinyxml2::XMLElement* child = element.FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        DecodeAttributes(*child, decoded, why);
    }
}

// Keeps the last error line (else the last line) a command's reader logs while it reads,
// so that a refusal can say why; every line still goes on to the log as before.
class ReadReason : public LogThreadSink {
public:
    ReadReason() : previous_(LogThreadSinks::Current()) {}
    ~ReadReason() override { Capture(false); }
    // On: this thread's lines pass through here (around one command's reader only, so a
    // sub-program's load in between keeps its own capture).
    void Capture(bool on) {
        if (on == capturing_) return;
        capturing_ = on;
        LogSingleton::SetThreadSink(on ? this : previous_);
    }
    ReadReason(const ReadReason&) = delete;
    ReadReason& operator=(const ReadReason&) = delete;

    bool Line(LogLineKind kind, const char* stamp, const char* text) override {
        // assign keeps the buffers of earlier lines: one capture serves a whole file.
        if (kind == LogLineKind::Error) lastError_.assign(text);
        if (kind == LogLineKind::Log) last_.assign(text);
        if (previous_ != nullptr) return previous_->Line(kind, stamp, text);
        // Without a sink while handing on: a display text would come back here.
        LogSingleton::SetThreadSink(nullptr);
        LogSingleton::instance()->addStamped(kind, stamp, text);
        LogSingleton::SetThreadSink(this);
        return true;
    }
    const std::string& Last() const { return lastError_.empty() ? last_ : lastError_; }
    void Clear() {
        last_.clear();
        lastError_.clear();
    }

private:
    LogThreadSink* previous_;
    bool capturing_ = false;
    std::string last_;
    std::string lastError_;
};

// Lowers the loading flag however the load ends.
class LoadingFlagGuard {
public:
    explicit LoadingFlagGuard(std::atomic<bool>& flag) : flag_(flag) {}
    ~LoadingFlagGuard() { flag_.store(false); }
    LoadingFlagGuard(const LoadingFlagGuard&) = delete;
    LoadingFlagGuard& operator=(const LoadingFlagGuard&) = delete;

private:
    std::atomic<bool>& flag_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Load requests

int IPO::AcceptLoad(const std::string& fileName, bool quiet) {
    LogSingleton* log = LogSingleton::instance();
    // Testing and raising the flag is one step: of two clients loading at once, one wins.
    if (loading.exchange(true)) {
        log->add("IPO: Cannot load a new program while loading!");
        return 2;
    }
    if (fileName.find(' ') != std::string::npos) {
        loading.store(false);
        log->add("IPO: Cannot load program, whitespace in filename not allowed!");
        return 2;
    }
    // A load replaces what is loaded; a running or paused program keeps it.
    if (GetRunState() != RUNSTATE_STOPPED) {
        loading.store(false);
        log->add("IPO: Cannot load a new program while a program is running or paused!");
        return 2;
    }
    std::lock_guard<std::mutex> lock(infoMutex);
    programFileToLoad = fileName;
    quietFlag = quiet;
    return 0;
}

int IPO::LoadProgram(const std::string fileName, bool quiet) {
    const int accepted = AcceptLoad(fileName, quiet);
    if (accepted != 0) {
        return accepted;
    }
    try {
        std::thread(&IPO::threadLoadProg, this).detach();
    } catch (const std::system_error& e) {
        loading.store(false);
        LogSingleton::instance()->addError(std::string("IPO: Could not start the loading thread: ") + e.what());
        return 2;
    }
    return 0;
}

int IPO::LoadProgramSynchronous(const std::string& fileName, bool quiet) {
    const int accepted = AcceptLoad(fileName, quiet);
    if (accepted != 0) {
        return accepted;
    }
    RunLoad();
    return 0;
}

void IPO::threadLoadProg(IPO* ipo) {
    NameThisThread("ProgramLoader");
    ipo->RunLoad();
}

namespace {

// Commands of every program of one load (main and sub-programs).
int CommandCount(const std::vector<RobotProgram>& list) {
    std::size_t count = 0;
    for (const RobotProgram& program : list) count += program.commands.size();
    return static_cast<int>(count);
}

[[noreturn]] void RefuseProgramSize() {
    char text[128];
    std::snprintf(text, sizeof text, "Program too large: more than %d commands", IPO::kMaxProgramCommands);
    LogSingleton::instance()->DisplayAndServerSetMessage(text);
    throw std::runtime_error(text);
}

}  // namespace

void IPO::RunLoad() {
    LoadingFlagGuard guard(loading);
    std::string fileName;
    bool quiet = false;
    {
        std::lock_guard<std::mutex> lock(infoMutex);
        fileName = programFileToLoad;
        quiet = quietFlag;
    }
    // Parsed and linked on a list of its own; the robot loop sees it only once it is whole.
    // The plug-ins flag is raised by the new file's elements as they are read.
    const bool previousNeedsPlugins = pluginsNeeded.exchange(false);
    std::vector<RobotProgram> list;
    const int result = LoadXMLFile2Into(list, 0, fileName, quiet, -1);
    // A file with nothing to run replaces nothing: the program loaded before stays.
    if (result == kNothingToLoad) {
        pluginsNeeded.store(previousNeedsPlugins);
        return;
    }
    const bool needsPlugins = pluginsNeeded.load();
    DeleteAll();
    const bool installed = result >= 0 && !list.empty() && !list[0].commands.empty();
    if (installed) {
        Install(std::move(list), 0);
        pluginsNeeded.store(needsPlugins);
    }
    // Before the loading flag falls: whoever waits for the load reads its outcome.
    lastLoadFailed.store(!installed);
    // The program this load replaced and the parsed file are free now, but in the middle
    // of the allocator's heaps, which it gives back to the system only from their top:
    // without the trim a large program's memory would stay with the process for good
    // (with the memory locked too).
    RealTime::GiveBackFreedMemory();
}

int IPO::LoadXMLFile2(int index, const std::string fileName, bool quiet, int parent) {
    std::vector<RobotProgram> list;
    {
        std::lock_guard<std::mutex> lock(programMutex);
        list = programs;
    }
    const int result = LoadXMLFile2Into(list, index, fileName, quiet, parent);
    if (result == 0) {
        Install(std::move(list), index);
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// File reader

int IPO::LoadXMLFile2Into(std::vector<RobotProgram>& list, int index, const std::string& fileName, bool quiet,
                          int parent) {
    LogSingleton* log = LogSingleton::instance();
    int loadedCommands = 0;
    try {
        if (fileName.size() <= 3) {
            const std::string text = name + " - Empty filename to load!";
            log->addError(text);
            log->DisplayAndServerSetMessage(text);
            throw std::runtime_error("Empty filename!");
        }
        // Names come from clients and program files: nothing outside the programs folder.
        if (!Filesystem::IsSafeRelativePath(fileName)) {
            throw std::runtime_error("Program name " + fileName + " not allowed!");
        }
        const std::string path = log->get_rootPath() + "Data/Programs/" + fileName;
        log->add(" ");
        log->addFormat("%s: Starting to read program from %.400s", name.c_str(), path.c_str());

        std::string content;
        {
            std::ifstream file;
            if (Filesystem::IsFile(path)) {
                file.open(path, std::ios::in | std::ios::binary);
            }
            if (!file.is_open()) {
                const std::string text = name + " - Program not found: " + fileName;
                log->addError(text);
                log->DisplayAndServerSetMessage(text);
                throw std::runtime_error("Program " + fileName + " not found!");
            }
            file.seekg(0, std::ios::end);
            const std::streamoff size = file.tellg();
            if (size > static_cast<std::streamoff>(kMaxProgramFileBytes)) {
                char text[160];
                std::snprintf(text, sizeof text, "Program file too large: %.60s has more than %zu MiB",
                              fileName.c_str(), kMaxProgramFileBytes / (1024u * 1024u));
                log->DisplayAndServerSetMessage(text);
                throw std::runtime_error(text);
            }
            file.seekg(0, std::ios::beg);
            content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        if (content.empty()) {
            const std::string text = "File empty: " + fileName;
            log->addError(text);
            log->DisplayAndServerSetMessage(text);
            throw std::runtime_error("Program file " + fileName + " empty!!");
        }

        RobotProgram program(fileName);
        if (parent >= 0) {
            program.AddAncestor(parent);
        }
        // Entities are left as written and decoded strictly below (DecodeAttributes).
        tinyxml2::XMLDocument doc(false, tinyxml2::PRESERVE_WHITESPACE);
        if (doc.Parse(content.data(), content.size()) != tinyxml2::XML_SUCCESS) {
            log->add("XML parsing failed! ");
            log->DisplayAndServerSetMessage("XML parsing failed! ");
            throw std::runtime_error("XML parsing failed! (line " + std::to_string(doc.ErrorLineNum()) + ": " +
                                     doc.ErrorName() + ")");
        }
        list.push_back(std::move(program));
        const int p = static_cast<int>(list.size()) - 1;
        tinyxml2::XMLElement* root = doc.FirstChildElement("Program");
        if (root == nullptr || (root->FirstChildElement() == nullptr && parent >= 0)) {
            throw std::runtime_error("No entries in program");
        }
        {
            std::string decoded;
            std::string why;
            DecodeAttributes(*root, decoded, why);
        }

        IpoLinker linker;
        ReadReason reasons;
        for (tinyxml2::XMLElement* e = root->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
            const char* tag = e->Name();
            if (std::strcmp(tag, "Header") == 0) {
                CheckHeaderConsistency(e, quiet);
                // Kept as written, so that a saved program is checked as the loaded one was.
                HeaderAttributes header;
                for (const tinyxml2::XMLAttribute* a = e->FirstAttribute(); a != nullptr; a = a->Next()) {
                    header.emplace_back(a->Name(), a->Value());
                }
                list[static_cast<size_t>(p)].headers.push_back(std::move(header));
                continue;
            }
            if (std::strcmp(tag, "EndLoop") == 0) {
                linker.EndLoop(quiet);
                continue;
            }
            if (std::strcmp(tag, "MatrixEnd") == 0) {
                linker.MatrixEnd(quiet);
                continue;
            }
            if (std::strcmp(tag, "Else") == 0) {
                linker.Else(quiet);
                continue;
            }
            if (std::strcmp(tag, "EndIf") == 0) {
                linker.EndIf(quiet);
                continue;
            }
            const ElementSpec* spec = FindElement(tag);
            if (spec == nullptr) {
                UnknownElement(tag);
            }
            // This file's commands are with the linker until its end; those of a calling
            // file that is still open count at its own next command or its end.
            if (CommandCount(list) + linker.Count() >= kMaxProgramCommands) {
                RefuseProgramSize();
            }
            std::shared_ptr<Command> command = spec->make();
            command->nrRobotJoints = GetNrRobotJoints();
            command->nrExternalJoints = GetNrExternalJoints();
            if (spec->jointMaxVelocities) {
                command->InitJointMaxVelocities(jointMaxVelocities);
            }
            try {
                command->ReadNumberAndDescription(*e);
            } catch (const XMLException& ex) {
                throw std::runtime_error(Where(*e) + " not valid: " + ex.what());
            }
            reasons.Clear();
            reasons.Capture(true);
            command->ReadXML(e, quiet);
            reasons.Capture(false);
            auto* sub = dynamic_cast<CommandSub*>(command.get());
            if (!command->valid && sub == nullptr) {
                // A known element that does not read: say which and why, not "unknown".
                const std::string& reason = reasons.Last();
                throw std::runtime_error(Where(*e, *command) + " not valid: " +
                                         (reason.empty() ? std::string("an attribute is missing or wrong") : reason));
            }
            spec->setUp(*command, *this);
            if (IsMotionElement(*spec)) CapMotionPercentages(*command, tag);
            if (spec->capVelocity) {
                command->velCartesianLimit = static_cast<float>(cartesianMaxVelocity);
            }
            command->memory = memory;
            if (sub != nullptr) {
                // list may grow below: hold indices only, never references into it.
                if (list[static_cast<size_t>(p)].IsAncestor(sub->file, list)) {
                    throw std::runtime_error("Sub program loop");
                }
                if (static_cast<int>(list.size()) > maximumPrograms) {
                    throw std::runtime_error("Max number of programs reached");
                }
                int found = -1;
                for (size_t i = 0; i < list.size(); ++i) {
                    if (list[i].name == sub->file) {
                        found = static_cast<int>(i);
                        break;
                    }
                }
                if (found >= 0) {
                    list[static_cast<size_t>(found)].AddAncestor(index);
                } else {
                    const int slot = static_cast<int>(list.size());
                    if (LoadXMLFile2Into(list, slot, sub->file, quiet, p) == 0) {
                        found = slot;
                    }
                }
                if (found < 0) {
                    throw std::logic_error("Loading sub program failed");
                }
                if (list[static_cast<size_t>(found)].commands.empty()) {
                    throw std::runtime_error("No commands in sub program");
                }
                sub->subProgramIndex = found;
            }
            linker.Append(std::move(command), spec->opens);
            loadedCommands = linker.Count();
        }
        linker.Finish();

        RobotProgram& loaded = list[static_cast<size_t>(p)];
        loaded.commands = std::move(linker.Commands());
        loaded.commands.shrink_to_fit();  // a large program keeps no half-empty growth
        if (loaded.commands.empty() && parent < 0) {
            // Nothing to run: the caller keeps what was loaded before.
            const std::string text = "Nothing loaded from " + fileName + ": " +
                                     (root->FirstChildElement() == nullptr ? "the Program element is empty"
                                                                           : "it holds no command, only a Header");
            log->add(name + ": " + text);
            log->DisplayAndServerSetMessage(text);
            return kNothingToLoad;
        }
        if (CommandCount(list) > kMaxProgramCommands) {
            RefuseProgramSize();
        }
        log->addFormat("%s: Program: %s (%d of %d) with %d points", name.c_str(), fileName.c_str(), p,
                       static_cast<int>(list.size()), static_cast<int>(loaded.commands.size()));
        log->add(" ");
        // A sub-program without commands is refused by its caller.
        if (type == IPO_MAIN && !loaded.commands.empty()) {
            log->DisplayAndServerSetMessage("Program loaded: " + fileName);
        }
        return 0;
    } catch (const std::exception& e) {
        const std::string msg = "Could not parse program " + fileName + ": " + e.what();
        log->add(msg);
        log->DisplayAndServerSetMessage("Error in Loading");
        // The panel shows the short text; clients get the file and the reason.
        log->ServerSetMessage(msg);
        if (index >= 0 && index < static_cast<int>(list.size())) {
            SendHVPServerCallback(HVP_EVENT_ERROR, loadedCommands, index, msg);
        }
        return -3;
    } catch (int) {
        log->addError("defective xml file");
        return -4;
    }
}

// ---------------------------------------------------------------------------------------
// Header check

int IPO::CheckHeaderConsistency(tinyxml2::XMLElement* header, bool quiet) {
    LogSingleton* log = LogSingleton::instance();
    if (flagIgnoreConsistencyCheck.load()) {
        log->add("IPO.LoadProgram: Consistency check skipped (flagIgnoreConsistencyCheck in project file is set to "
                 "true)");
        return 8;
    }
    const int systemVersion = log->get_softwareVersionMajor();
    int programVersion = systemVersion;
    const char* software = header->Attribute("Software");
    if (software != nullptr) {
        const char* at = std::strstr(software, "V980-");
        if (at != nullptr && std::sscanf(at, "V980-%d", &programVersion) != 1) {
            programVersion = systemVersion;
            log->addError("Could not parse software version number in program");
        }
    }
    if (header->Attribute("RobotType") == nullptr) {
        if (!quiet) {
            log->add("Information on robot name/type/gripper not found, skipping consistency check.");
            log->add("");
        }
        return 0;
    }
    auto text = [header](const char* attribute) {
        const char* value = header->Attribute(attribute);
        return std::string(value != nullptr ? value : "");
    };
    const std::string robotType = text("RobotType");
    const std::string robotName = text("RobotName");
    const std::string gripperType = text("GripperType");
    const int programVelocitySetting = header->IntAttribute("VelocitySetting", -1);
    const std::string systemType = StringHelper::SplitGetLast(log->get_robotType(), "/");
    const std::string systemName = log->get_robotName();
    const std::string systemGripper = log->get_robotGripper();
    const int systemVelocitySetting = velocitySetting.load();

    if (!quiet) {
        auto q = [](const std::string& v) { return "\"" + v + "\""; };
        log->add("");
        log->add("IPO.LoadProgram: Consistency check:");
        log->add("System:   Robot Name=" + q(systemName) + "  type=" + q(systemType) + " gripper=" + q(systemGripper) +
                 " velocitySetting=" + q(std::to_string(systemVelocitySetting)) + " sw version=" +
                 q("V980-" + std::to_string(systemVersion) + "-xxx"));
        log->add("Program:  Robot Name=" + q(robotName) + "  type=" + q(robotType) + " gripper=" + q(gripperType) +
                 " velocitySetting=" + q(std::to_string(programVelocitySetting)) + " sw version=" + q(text("Software")));
        log->add("");
    }

    if (programVersion != systemVersion) {
        log->DisplayAndServerSetMessage("Error: wrong program version");
        char need[32];
        std::snprintf(need, sizeof(need), "V%d-XXX", systemVersion);
        if (systemVersion < programVersion) {
            throw std::runtime_error(
                std::string("Version check failed: program was created with newer version of Talvo/Xuq (need ") + need +
                ")");
        }
        throw std::runtime_error(
            std::string("Version check failed: program was created with older version of Talvo/Xuq (need ") + need +
            ")");
    }
    if (robotName != systemName || robotType != systemType) {
        log->DisplayAndServerSetMessage("Error: prog for different robot");
        throw std::runtime_error("Consistency check failed: program was created for a different robot type!");
    }
    if (programVelocitySetting >= 0 && programVelocitySetting != systemVelocitySetting) {
        log->DisplayAndServerSetMessage("Error: prog uses wrong config");
        throw std::runtime_error(
            "Consistency check failed: program was created for a different velocity/voltage setting!");
    }
    if (gripperType != systemGripper) {
        log->DisplayAndServerSetMessage("Error: prog uses wrong gripper");
        throw std::runtime_error("Consistency check failed: program was created for a different gripper type!");
    }
    if (!quiet) {
        log->add("Consistency verified.");
        log->add("");
    }
    return 0;
}

/*
 * Runs a robot's cloud link over the MQTTAsync library: it connects to a broker over TLS and
 * publishes basic robot data, telemetry and camera pictures under a topic base built from user
 * name and client ID. SetEnabled drives everything. Enabling calls Connect and then Start, which
 * launches an updater thread; that thread sends data while connected and otherwise reconnects with
 * a doubling wait. Library callbacks return to the member functions through the context pointer,
 * flip the atomic connected flag and wake the updater. A separate notifier thread runs the change
 * callback off the library's threads. The recursive lock guards the client handle and publishing,
 * and settingsMutex guards the stored settings, credentials and camera data.
 */
#include "cloud/MqttClient.h"

#include "cloud/Encryption.h"
#include "cloud/MqttTopics.h"
#include "core/Base64.h"
#include "core/DeviceIdentity.h"
#include "core/Filesystem.h"
#include "core/LogSingleton.h"
#include "core/ThreadName.h"


#include <cstdlib>
#include <exception>
#include <vector>

namespace Cloud {

namespace {

// Shorthand for the process-wide log singleton used by every log line below.
LogSingleton* Log() { return LogSingleton::instance(); }

std::string BrokerUri() {
    const char* uri = std::getenv(MqttClient::kUriEnvironment);
    if (uri != nullptr && uri[0] != '\0') return uri;
    return std::string("ssl://") + MqttClient::kBrokerHost + ":8883";
}

// Uses the environment variable named by kCaEnvironment when it is set and non-empty, else
// kCaFileName; Connect prefixes the log root path unless the name starts with '/'.
std::string CaFileName() {
    const char* name = std::getenv(MqttClient::kCaEnvironment);
    if (name != nullptr && name[0] != '\0') return name;
    return MqttClient::kCaFileName;
}

// Looks for '/', '#' or '+', the MQTT level separator and wildcards. User name and client ID both
// become levels of topicBase, so either one holding these characters is refused.
bool HasTopicWildcard(const std::string& text) { return text.find_first_of("/#+") != std::string::npos; }

// Recovers the client from the context pointer that Connect and Disconnect register with the
// library as this.
MqttClient* Client(void* context) { return static_cast<MqttClient*>(context); }

// The robot type after its last '/' or '\'; whole when it has neither or ends in one.
std::string TypeText(const std::string& type) {
    // For example "arm/six" gives "six", "arm/" stays "arm/" because at + 1 equals the size, and
    // "six" stays unchanged.
    const size_t at = type.find_last_of("/\\");
    if (at == std::string::npos || at + 1 == type.size()) return type;
    return type.substr(at + 1);
}

}  // namespace

// ------------------------------------------------------------------- library callbacks

namespace {

// Every callback is an entry from a library thread: nothing may leave it by exception.
template <typename Call>
void Guarded(const char* name, Call call) {
    // Any exception is logged with the callback's name and then swallowed, so the library thread
    // carries on.
    try {
        call();
    } catch (const std::exception& e) {
        Log()->addFormat("MQTT-Client: %s: %s", name, e.what());
    } catch (...) {
        Log()->addFormat("MQTT-Client: %s: unknown exception", name);
    }
}

// Why the library says a request failed: its error text (or the broker's refusal), the code
// and the library's own message, e.g. ": TLS/SSL error (code -1): SSL routines ...".
std::string FailureReason(const MQTTAsync_failureData* failure) {
    // A null failure record, which the library may pass, still yields a readable reason.
    if (failure == nullptr) return ": no reason given";
    // Positive codes are the broker's answers to a connect.
    static const char* const kRefusals[] = {nullptr,
                                            "refused: protocol version not accepted",
                                            "refused: client identifier rejected",
                                            "refused: server unavailable",
                                            "refused: bad user name or password",
                                            "refused: not authorized"};
    const char* text = nullptr;
    // Codes 1 to 5 index the refusal table, and slot 0 is never read. Zero and negative codes go
    // to MQTTAsync_strerror, and a null text from it becomes "unknown error". For example, code 4
    // gives ": refused: bad user name or password (code 4)".
    if (failure->code > 0 && failure->code <= 5) {
        text = kRefusals[failure->code];
    } else {
        text = MQTTAsync_strerror(failure->code);
    }
    std::string reason = ": ";
    reason += text != nullptr ? text : "unknown error";
    reason += " (code " + std::to_string(failure->code) + ")";
    if (failure->message != nullptr && failure->message[0] != '\0') {
        reason += ": ";
        reason += failure->message;
    }
    return reason;
}

}  // namespace

void onConnect(void* context, MQTTAsync_successData*) {
    Guarded("onConnect", [&] { Client(context)->OnConnect(); });
}
void onConnectFailure(void* context, MQTTAsync_failureData* failure) {
    Guarded("onConnectFailure", [&] { Client(context)->OnConnectFailure(FailureReason(failure)); });
}
void onDisconnect(void* context, MQTTAsync_successData*) {
    Guarded("onDisconnect", [&] { Client(context)->OnDisconnect(); });
}
void onDisconnectFailure(void* context, MQTTAsync_failureData* failure) {
    Guarded("onDisconnectFailure", [&] { Client(context)->OnDisconnectFailure(FailureReason(failure)); });
}
// The library hands over the cause string. It is copied into why first and then released with
// MQTTAsync_free before the member runs, so the freed text is never read.
void onConnectionLost(void* context, char* cause) {
    const std::string why = cause != nullptr && cause[0] != '\0' ? std::string(": ") + cause : std::string();
    if (cause != nullptr) MQTTAsync_free(cause);
    Guarded("onConnectionLost", [&] { Client(context)->OnConnectionLost(why); });
}
void onSend(void* context, MQTTAsync_successData*) {
    Guarded("onSend", [&] { Client(context)->OnSend(); });
}
void onSendFailure(void* context, MQTTAsync_failureData* failure) {
    Guarded("onSendFailure", [&] { Client(context)->OnSendFailure(FailureReason(failure)); });
}
// Left unguarded because OnMessageReceived only frees memory. Returning its 1 tells the library
// the message was handled.
int onMessageReceived(void* context, char* topicName, int, MQTTAsync_message* message) {
    return Client(context)->OnMessageReceived(topicName, message);  // frees, cannot throw
}
// Records the token so that WaitDelivered can see that a QoS 1 publish reached the broker.
void onMessageDelivered(void* context, MQTTAsync_token token) {
    Guarded("onMessageDelivered", [&] { Client(context)->OnMessageDelivered(token); });
}

// ----------------------------------------------------------------------- construction

MqttClient::MqttClient(Control::RobotStatus* status)
    : brokerUri(BrokerUri()), caFileName(CaFileName()), robot(status), lastTelemetryTime(Clock::now()) {
    // Clears the ring of delivered tokens. A zero slot never matches a wait, because WaitDelivered
    // returns early for token 0.
    for (auto& token : deliveredTokens) token.store(0);
    // The stored ID is empty already, so SetClientId("") would change nothing.
    TakeIdentityAsClientId();
    // The notifier thread starts with the object and runs until Close sets notifyStop, whether or
    // not the client is ever enabled.
    notifierThread = std::thread(&MqttClient::Notifier2, this);
}

// A second Close finds every step done: the updater is joined, connected is false, the handle is
// null and the notifier is no longer joinable.
MqttClient::~MqttClient() { Close(); }

void MqttClient::Close() {
    // The updater is stopped first so it can no longer reconnect or publish while the handle is
    // being torn down.
    Stop();
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (connected.load()) {
        // Destroying a connected client sends DISCONNECT, on which the broker drops the will:
        // its message goes out here, so the status reads as after any other loss.
        const int token = Publish(MqttTopics::BasicsConnectionStatus, "LostConnection", 1, true);
        WaitDelivered(token);
    }
    DestroyHandle();
    connected.store(false);
    clientCreated.store(false);
    {
        std::lock_guard<std::mutex> notify(notifyMutex);
        notifyStop = true;
    }
    notifyWake.notify_all();
    // The id check keeps Close from joining its own thread when it runs on the notifier, for
    // example from the change callback, where join would throw std::system_error.
    if (notifierThread.joinable() && notifierThread.get_id() != std::this_thread::get_id()) notifierThread.join();
}

void MqttClient::DestroyHandle() {
    if (client == nullptr) return;
    // A disconnect still under way finishes first, so none of its callbacks meets a freed client.
    for (int i = 0; i < 120 && disconnectPending.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    MQTTAsync_destroy(&client);
    client = nullptr;
}

// --------------------------------------------------------------------------- settings

void MqttClient::SetEnabled(bool on) {
    // switchMutex serializes switching, so a Connect plus Start can never interleave with a Stop
    // plus Disconnect. Asking for the current state again does nothing.
    std::lock_guard<std::mutex> serial(switchMutex);
    if (enabled.load() == on) return;
    enabled.store(on);
    if (on) {
        // Connect makes the first attempt. The updater then only retries, beginning kFirstRetryS
        // after its first unconnected pass.
        Connect();
        Start();
    } else {
        // Stop comes before Disconnect, so the updater cannot reconnect between the two.
        Stop();
        Disconnect();
    }
}

void MqttClient::SetClientId(const std::string& id) {
    std::string stored;
    bool invalid = false;
    bool tooLong = false;
    {
        std::lock_guard<std::mutex> guard(settingsMutex);
        // An unchanged ID returns at once and logs nothing. IDs with '/', '#' or '+' are cleared.
        // IDs over 23 characters, the MQTT 3.1 limit on client identifiers, keep their first 23
        // characters. The warnings are logged after the lock is released.
        if (id == clientId) return;
        if (HasTopicWildcard(id)) {
            invalid = true;
            clientId.clear();
        } else if (id.size() > 23) {
            tooLong = true;
            clientId = id.substr(0, 23);
        } else {
            clientId = id;
        }
        stored = clientId;
    }
    if (invalid) Log()->addFormat("MQTT Client: Could not set client ID '%s', invalid character", id.c_str());
    if (tooLong) Log()->addFormat("MQTT Client: Could not set client ID '%s', too long, will be truncated", id.c_str());
    // An empty result, whether from an empty or a refused ID, falls back to the device identity.
    if (stored.empty()) TakeIdentityAsClientId();
}

void MqttClient::TakeIdentityAsClientId() {
    const std::string identity = DeviceIdentity::GetDeviceId();
    // Only device IDs longer than 8 characters are used, and only their first 8 characters; a
    // shorter ID leaves clientId empty, and Connect then refuses to connect. The emptiness is
    // checked again under the lock because GetDeviceId runs outside it.
    if (identity.size() <= 8) return;
    std::lock_guard<std::mutex> guard(settingsMutex);
    if (clientId.empty()) clientId = identity.substr(0, 8);
}

std::string MqttClient::GetClientId() const {
    std::lock_guard<std::mutex> guard(settingsMutex);
    return clientId;
}

void MqttClient::SetRobotName(const std::string& name) {
    {
        std::lock_guard<std::mutex> guard(settingsMutex);
        // A new name is published retained at QoS 1 right away. When offline, Publish returns -1
        // and the name goes out only with the next SendBasicData.
        if (name == robotName) return;
        robotName = name;
    }
    Publish(MqttTopics::BasicsRobotName, name, 1, true);
}

std::string MqttClient::GetRobotName() const {
    std::lock_guard<std::mutex> guard(settingsMutex);
    return robotName;
}

void MqttClient::SetRobotOwner(const std::string& owner) {
    {
        std::lock_guard<std::mutex> guard(settingsMutex);
        if (owner == robotOwner) return;
        robotOwner = owner;
    }
    Publish(MqttTopics::BasicsRobotOwner, owner, 1, true);
}

std::string MqttClient::GetRobotOwner() const {
    std::lock_guard<std::mutex> guard(settingsMutex);
    return robotOwner;
}

void MqttClient::SetCameraEnvironment(const std::string& name) {
    // Camera settings share settingsMutex with SendData, which polls both CameraData objects under
    // the same lock.
    std::lock_guard<std::mutex> guard(settingsMutex);
    environmentPicture.SetCameraName(name);
}

std::string MqttClient::GetCameraEnvironment() const {
    std::lock_guard<std::mutex> guard(settingsMutex);
    return environmentPicture.GetCameraName();
}

void MqttClient::SetCameraWorkarea(const std::string& name) {
    std::lock_guard<std::mutex> guard(settingsMutex);
    workareaPicture.SetCameraName(name);
}

std::string MqttClient::GetCameraWorkarea() const {
    std::lock_guard<std::mutex> guard(settingsMutex);
    return workareaPicture.GetCameraName();
}

void MqttClient::SetCredentials(const std::string& user, const std::string& password) {
    // A line break would end the stored field early and come back cut.
    if (HasTopicWildcard(user) || user.find('\n') != std::string::npos) {
        Log()->addFormat("MQTT Client: Could not set username '%s', invalid character", user.c_str());
        ClearCredentials();
        return;
    }
    if (password.empty()) {
        Log()->add("MQTT Client: Could not set password, empty string");
        ClearCredentials();
        return;
    }
    if (password.find('\n') != std::string::npos) {
        Log()->add("MQTT Client: Could not set password, invalid character");
        ClearCredentials();
        return;
    }
    // Both fields end in '\n'. For example user "u" and password "p" give "u\np\n", 4 bytes, which
    // DecryptCredentials splits at the two line breaks.
    const std::string plain = user + "\n" + password + "\n";
    try {
        // The IV goes in front of the cipher text in the buffer, so DecryptCredentials can rebuild
        // it from the stored text. The key is built from the device ID in both directions.
        const Encryption::InitializationVector iv;
        const Encryption::Key256 key(DeviceIdentity::GetDeviceId());
        std::vector<Encryption::uint8> buffer(plain.size() + 32);
        std::copy(iv.Data(), iv.Data() + Encryption::InitializationVector::kSize, buffer.begin());
        const int n = Encryption::Encrypt(reinterpret_cast<const Encryption::uint8*>(plain.data()),
                                          static_cast<int>(plain.size()), key, iv,
                                          buffer.data() + Encryption::InitializationVector::kSize);
        // The stored form is Base64 of the IV followed by the n cipher bytes, kSize + n bytes in
        // all.
        const std::string stored =
            Base64::Encode(reinterpret_cast<const char*>(buffer.data()),
                           static_cast<size_t>(Encryption::InitializationVector::kSize + n));
        std::lock_guard<std::mutex> guard(settingsMutex);
        encryptedCredentials = stored;
    } catch (const std::exception& e) {
        ClearCredentials();
        Log()->addFormat("MQTT Client: Could not encrypt credentials: %s", e.what());
    }
}

// Logs the reason for a failure. CredentialsDecrypt below performs the same check silently.
bool MqttClient::GetCredentials(std::string& user, std::string& password) const {
    std::string why;
    if (DecryptCredentials(user, password, why)) return true;
    if (!why.empty()) Log()->add("MQTT Client: " + why);
    return false;
}

bool MqttClient::CredentialsDecrypt() const {
    std::string user, password, why;
    return DecryptCredentials(user, password, why);
}

bool MqttClient::DecryptCredentials(std::string& user, std::string& password, std::string& why) const {
    const std::string stored = GetEncryptedCredentials();
    // Nothing stored returns false with an empty reason, so GetCredentials logs nothing in that
    // case.
    if (stored.empty()) return false;
    try {
        const std::vector<unsigned char> bytes = Base64::Decode(stored);
        const int ivSize = Encryption::InitializationVector::kSize;
        // Text shorter than one IV is rejected before any decryption is tried.
        if (bytes.size() < static_cast<size_t>(ivSize)) {
            why = "Could not decrypt credentials: stored text holds no complete IV";
            return false;
        }
        const Encryption::InitializationVector iv(bytes.data());
        const Encryption::Key256 key(DeviceIdentity::GetDeviceId());
        const std::vector<Encryption::uint8> plainBytes =
            Encryption::Decrypt(bytes.data() + ivSize, static_cast<int>(bytes.size()) - ivSize, key, iv);
        const std::string plain(plainBytes.begin(), plainBytes.end());
        const size_t first = plain.find('\n');
        // Both line breaks are required. For "u\np\n", first is 1 and second is 3, which gives
        // user "u" and password substr(2, 1) = "p". Anything after the second break is ignored.
        const size_t second = first == std::string::npos ? std::string::npos : plain.find('\n', first + 1);
        if (second == std::string::npos) {
            why = "Could not parse credentials";
            return false;
        }
        user = plain.substr(0, first);
        password = plain.substr(first + 1, second - first - 1);
        return true;
    } catch (const std::exception& e) {
        why = std::string("Could not decrypt credentials: ") + e.what();
        return false;
    }
}

// Stores the text as given, unchecked, and calls the change callback on the caller's thread.
// CredentialsDecrypt can test the result.
void MqttClient::SetEncryptedCredentials(const std::string& credentials) {
    {
        std::lock_guard<std::mutex> guard(settingsMutex);
        encryptedCredentials = credentials;
    }
    Changed();
}

std::string MqttClient::GetEncryptedCredentials() const {
    std::lock_guard<std::mutex> guard(settingsMutex);
    return encryptedCredentials;
}

void MqttClient::ClearCredentials() {
    // The client is disabled before its credentials vanish, so no connect attempt can run with
    // half-cleared settings.
    SetEnabled(false);
    {
        std::lock_guard<std::mutex> guard(settingsMutex);
        encryptedCredentials.clear();
    }
    Changed();
}

bool MqttClient::AreCredentialsSet() const {
    std::lock_guard<std::mutex> guard(settingsMutex);
    return !encryptedCredentials.empty();
}

// The callback has its own mutex. Changed copies it under that lock and calls the copy after
// releasing it, so the callback may replace itself.
void MqttClient::SetChangedCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> guard(callbackMutex);
    changedCallback = std::move(callback);
}

// Only sets a flag and wakes the notifier. Several calls before the notifier wakes merge into one
// Changed call, and the library thread never runs the user callback.
void MqttClient::NotifyChanged() {
    {
        std::lock_guard<std::mutex> guard(notifyMutex);
        notifyPending = true;
    }
    notifyWake.notify_all();
}

// Static thread entry. If anything other than a std::exception escapes, the notifier logs it and
// ends, and no further changes are reported.
void MqttClient::Notifier2(MqttClient* client) {
    NameThisThread("MqttNotifier");
    try {
        client->Notifier();
    } catch (...) {
        Log()->add("MQTT Client: Change notifier ended by an exception");
    }
}

void MqttClient::Notifier() {
    std::unique_lock<std::mutex> guard(notifyMutex);
    while (true) {
        // The predicate copes with spurious wakeups and with a notify sent before the wait. Stop
        // is checked before pending, so a change still pending at Close is dropped.
        notifyWake.wait(guard, [&] { return notifyPending || notifyStop; });
        if (notifyStop) return;
        notifyPending = false;
        // The lock is released during the callback, so NotifyChanged from library callbacks never
        // blocks on a slow callback.
        guard.unlock();
        try {
            Changed();
        } catch (const std::exception& e) {
            Log()->addFormat("MQTT Client: Change callback failed: %s", e.what());
        }
        guard.lock();
    }
}

void MqttClient::Changed() {
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> guard(callbackMutex);
        callback = changedCallback;
    }
    if (callback) callback();
}

// ---------------------------------------------------------------------------- updater

void MqttClient::Start() {
    // Start does nothing while disabled.
    if (!enabled.load()) return;
    // The thread gets its generation now: a Stop before its first step still ends it.
    const int generation = ++updaterGeneration;
    std::lock_guard<std::mutex> guard(updaterMutex);
    if (updaterThread.joinable()) updaterThread.join();  // an earlier one, already told to end
    // The thread receives this and its generation by value and keeps running while UpdaterCurrent
    // holds.
    updaterThread = std::thread(&MqttClient::Updater2, this, generation);
}

void MqttClient::Stop() {
    // A new generation makes UpdaterCurrent false for the running thread.
    ++updaterGeneration;
    {
        // Taking and releasing sleepMutex means the updater is either before its predicate check,
        // and will see the new generation, or already waiting, and will get the notify, so the
        // wakeup is not lost.
        std::lock_guard<std::mutex> guard(sleepMutex);
    }
    sleepWake.notify_all();
    std::lock_guard<std::mutex> guard(updaterMutex);
    if (updaterThread.joinable()) updaterThread.join();
}

void MqttClient::Updater2(MqttClient* client, int generation) {
    // Named so that its share shows in per-thread views (top -H, /proc/<pid>/task).
    NameThisThreadAs(kUpdaterThreadName);
    try {
        client->Updater(generation);
    } catch (const std::exception& e) {
        Log()->addFormat("MQTT Client: Updater ended: %s", e.what());
    } catch (...) {
        Log()->add("MQTT Client: Updater ended by an unknown exception");
    }
}

// Both checks matter: SetEnabled(false) clears enabled before Stop changes the generation.
bool MqttClient::UpdaterCurrent(int generation) const {
    return enabled.load() && updaterGeneration.load() == generation;
}

void MqttClient::UpdaterSleep(int generation) {
    std::unique_lock<std::mutex> guard(sleepMutex);
    // The updater sleeps up to kUpdaterPeriodMs and wakes early on Stop or when OnConnect sets
    // wakeUpdater. The flag is cleared after each wake, so one connect shortens only one sleep.
    sleepWake.wait_for(guard, std::chrono::milliseconds(kUpdaterPeriodMs),
                       [&] { return updaterGeneration.load() != generation || wakeUpdater.load(); });
    wakeUpdater.store(false);
}

void MqttClient::Updater(int generation) {
    // wasConnected starts true, so the first unconnected pass only starts the retry timer;
    // SetEnabled has already called Connect.
    bool wasConnected = true;
    Clock::time_point lastAttempt{};
    std::chrono::seconds wait{0};
    while (UpdaterCurrent(generation)) {
        const Clock::time_point now = Clock::now();
        if (connected.load()) {
            // The basic data of a new connection first, then the telemetry.
            if (basicDataPending.exchange(false)) SendBasicData();
            SendData();
            wasConnected = true;
        } else if (wasConnected) {
            // Just lost, or not made yet.
            wasConnected = false;
            lastAttempt = now;
            wait = std::chrono::seconds(kFirstRetryS);
        } else if (now - lastAttempt > wait) {
            lastAttempt = now;
            if (wait < std::chrono::seconds(kLongestRetryS)) {
                wait = std::min(2 * wait, std::chrono::seconds(kLongestRetryS));
            }
            Connect();
        }
        UpdaterSleep(generation);
    }
}

// ------------------------------------------------------------------------------- link

void MqttClient::Connect() {
    // The lock is recursive because Disconnect and Publish lock it again on this thread. Each
    // check below logs and returns without creating a handle, and the updater tries again later.
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (clientCreated.load()) Disconnect();
    if (!enabled.load()) return;

    // A name without a leading '/' is taken as relative to the log's root path.
    const std::string caPath = caFileName[0] == '/' ? caFileName : Log()->get_rootPath() + caFileName;
    if (!Filesystem::IsFile(caPath)) {
        Log()->addFormat("MQTT Client: Tried to connect but CA file '%s' does not exist", caPath.c_str());
        return;
    }
    if (!AreCredentialsSet()) {
        Log()->add("MQTT Client: Tried to connect but credentials are not set");
        return;
    }
    std::string user, password;
    if (!GetCredentials(user, password)) {
        Log()->add("MQTT Client: Tried to connect but could not get credentials");
        return;
    }
    if (user.empty() || password.empty()) {
        Log()->add("MQTT Client: Tried to connect but username or password is empty");
        return;
    }
    std::string id, name, owner;
    {
        std::lock_guard<std::mutex> settings(settingsMutex);
        id = clientId;
        name = robotName;
        owner = robotOwner;
    }
    // User name and IDs are logged, but the password is not.
    Log()->addFormat("MQTT Client: Connecting, username=%s, client ID=\"%s\", robot name=\"%s\" robot owner=\"%s\"",
                     user.c_str(), id.c_str(), name.c_str(), owner.c_str());
    if (id.empty()) {
        Log()->add("MQTT Client: Could not connect, client ID not defined!");
        return;
    }

    // The previous client has been disconnected above; it goes before the next is made.
    DestroyHandle();
    // MQTTCLIENT_PERSISTENCE_NONE keeps no message store on disk for this client.
    int rc = MQTTAsync_create(&client, brokerUri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
        Log()->addFormat("MQTT Client: Could not connect, failed to create client: %s", MQTTAsync_strerror(rc));
        // Resetting the handle makes DestroyHandle skip a handle that was never created.
        client = nullptr;
        return;
    }
    // Tokens remembered from the old handle must not be taken for deliveries on the new one.
    for (auto& token : deliveredTokens) token.store(0);
    rc = MQTTAsync_setCallbacks(client, this, onConnectionLost, onMessageReceived, onMessageDelivered);
    if (rc != MQTTASYNC_SUCCESS) {
        Log()->addFormat("MQTT Client: Could not connect, failed to set callbacks: %s", MQTTAsync_strerror(rc));
        return;
    }

    // For example user "u" and ID "abc" give "user/u/robot/abc". The will topic adds the
    // connection-status suffix. Both are members, so the c_str pointers below stay valid.
    topicBase = "user/" + user + "/robot/" + id;
    willTopic = topicBase + MqttTopics::BasicsConnectionStatus;

    // If the link drops without a DISCONNECT, the broker publishes this retained "LostConnection",
    // the same text Close publishes itself.
    MQTTAsync_willOptions will = MQTTAsync_willOptions_initializer;
    will.topicName = willTopic.c_str();
    will.message = "LostConnection";
    will.qos = 1;
    will.retained = 1;

    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    ssl.trustStore = caPath.c_str();
    ssl.enableServerCertAuth = 1;
    // Host-name check of the certificate: without it any certificate of the CA passes.
    ssl.verify = 1;
    // A floor, not a pin: newer versions are still negotiated.
    ssl.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
    // Only the given CA file is trusted, not the system's default store.
    ssl.disableDefaultTrustStore = 1;

    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    // Keep-alive is 30 s, every connect starts a clean session, and a connect attempt times out
    // after 5 s.
    options.keepAliveInterval = 30;
    options.cleansession = 1;
    options.connectTimeout = 5;
    options.will = &will;
    options.username = user.c_str();
    options.password = password.c_str();
    options.ssl = &ssl;
    options.onSuccess = onConnect;
    options.onFailure = onConnectFailure;
    options.context = this;

    // Success here only means the request was accepted; onConnect or onConnectFailure reports the
    // outcome. clientCreated marks a handle that the next Connect or Disconnect must tear down.
    rc = MQTTAsync_connect(client, &options);
    if (rc != MQTTASYNC_SUCCESS) {
        Log()->addFormat("MQTT Client: Failed to connect: %s", MQTTAsync_strerror(rc));
    } else {
        clientCreated.store(true);
    }
}

void MqttClient::Disconnect() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!clientCreated.load()) return;
    if (connected.load()) {
        // A DISCONNECT makes the broker drop the will, so the retained status is set explicitly.
        // The wait for it lasts at most about 1 s.
        const int token = Publish(MqttTopics::BasicsConnectionStatus, "Disconnected", 1, true);
        if (!WaitDelivered(token)) Log()->add("MQTT Client: Disconnect message not confirmed");
    }
    // The flags are cleared before the request, so the updater and Publish stop using the link at
    // once.
    connected.store(false);
    clientCreated.store(false);
    if (client == nullptr) return;

    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
    options.timeout = 5000;
    options.onSuccess = onDisconnect;
    options.onFailure = onDisconnectFailure;
    options.context = this;
    // The flag is set before the call so a fast onDisconnect cannot have its clear overwritten. On
    // an immediate failure no callback will come, so the flag is reset here.
    disconnectPending.store(true);
    const int rc = MQTTAsync_disconnect(client, &options);
    if (rc != MQTTASYNC_SUCCESS) {
        disconnectPending.store(false);
        Log()->addFormat("MQTT Client: Failed to disconnect: %s", MQTTAsync_strerror(rc));
    }
}

int MqttClient::PublishMessage(const std::string& topic, const std::uint8_t* payload, unsigned length, int qos,
                               bool retained) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Returns -1 when there is no live link. Otherwise it returns the token the library filled in;
    // WaitDelivered treats -1 as nothing sent and 0 as a failed send.
    if (!connected.load() || client == nullptr) return -1;
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    options.onSuccess = onSend;
    options.onFailure = onSendFailure;
    options.context = this;
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payload = const_cast<std::uint8_t*>(payload);
    message.payloadlen = static_cast<int>(length);
    message.qos = qos;
    message.retained = retained ? 1 : 0;
    const int rc = MQTTAsync_sendMessage(client, topic.c_str(), &message, &options);
    if (rc != MQTTASYNC_SUCCESS) {
        Log()->addFormat("MQTT Client: Failed to publish message: %s", MQTTAsync_strerror(rc));
    }
    return options.token;
}

int MqttClient::PublishMessage(const std::string& topic, const std::string& payload, int qos, bool retained) {
    return PublishMessage(topic, reinterpret_cast<const std::uint8_t*>(payload.data()),
                          static_cast<unsigned>(payload.size()), qos, retained);
}

int MqttClient::Publish(const char* suffix, const std::string& payload, int qos, bool retained) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Topics are topicBase + suffix, so a suffix must begin with its own separator if it needs
    // one.
    if (!connected.load()) return -1;
    return PublishMessage(topicBase + suffix, payload, qos, retained);
}

void MqttClient::SendBasicData() {
    if (!connected.load()) return;
    std::string type;
    // Holds the module counts as text, for example "R=6 E=1 G=1 P=0 IO=2". All counts stay 0 and
    // the type stays empty when no RobotStatus is attached.
    std::string modules = "R=0 E=0 G=0 P=0 IO=0";
    const Control::RobotStatus* port = robot.load();
    if (port != nullptr) {
        type = TypeText(port->GetKinematicRobotType());
        using Layout = Control::ModuleLayout;
        const Layout m = port->GetModules();
        modules = "R=" + std::to_string(m.count[Layout::RobotJoint]) + " E=" +
                  std::to_string(m.count[Layout::ExternalAxis]) + " G=" + std::to_string(m.count[Layout::Gripper]) +
                  " P=" + std::to_string(m.count[Layout::Platform]) + " IO=" + std::to_string(m.count[Layout::DIO]);
    }
    const std::string name = GetRobotName();
    const std::string owner = GetRobotOwner();
    // Sent at QoS 1, not retained, on every new connection, because OnConnect sets
    // basicDataPending.
    Publish(MqttTopics::BasicsRobotName, name, 1, false);
    Publish(MqttTopics::BasicsRobotOwner, owner, 1, false);
    Publish(MqttTopics::BasicsConnectionStatus, "Connected", 1, false);
    Publish(MqttTopics::BasicsSWVersion, "Belvanto " + Log()->get_softwareVersion(), 1, false);
    Publish(MqttTopics::BasicsSWDeviceID, DeviceIdentity::GetDeviceId(), 1, false);
    Publish(MqttTopics::BasicsSWType, type, 1, false);
    Publish(MqttTopics::BasicsModuleCount, modules, 1, false);
    Log()->add("MQTT Client: Basic data published");
}

void MqttClient::SendData() {
    if (!connected.load()) return;
    TelemetryData data;
    data.CollectData(robot.load());
    const Clock::time_point now = Clock::now();
    // Telemetry goes out when it differs from the last batch or when more than kTelemetryPeriodS
    // seconds have passed, even if it is unchanged. lastTelemetryTime starts at construction.
    const bool changed = now - lastTelemetryTime > std::chrono::seconds(kTelemetryPeriodS) || data != lastTelemetry;
    if (changed) {
        lastTelemetryTime = now;
        lastTelemetry.swap(data);
        const TelemetryData& t = lastTelemetry;
        Publish(MqttTopics::StatusCurrentCommandTopic, t.CurrentCommand, 0, false);
        Publish(MqttTopics::StatusErrorCodesTopic, t.ErrorCodes, 0, false);
        Publish(MqttTopics::StatusErrorStringTopic, t.ErrorString, 0, false);
        Publish(MqttTopics::StatusLastMessageTopic, t.LastMessage, 0, false);
        Publish(MqttTopics::StatusProgramRunningTopic, t.ProgramRunning, 0, false);
        Publish(MqttTopics::StatusSubProgramsTopic, t.SubPrograms, 0, false);
        Publish(MqttTopics::StatusTemperaturesPCBTopic, t.TemperaturesPCB, 0, false);
        Publish(MqttTopics::StatisticsProgramStartsTopic, t.ProgramStarts, 0, false);
        Publish(MqttTopics::StatisticsUpTimeCompleteTopic, t.UpTimeComplete, 0, false);
        Publish(MqttTopics::StatisticsUpTimeEnabledTopic, t.UpTimeEnabled, 0, false);
        Publish(MqttTopics::StatisticsUpTimeLastTopic, t.UpTimeLast, 0, false);
        Publish(MqttTopics::StatisticsUpTimeMotionTopic, t.UpTimeMotion, 0, false);
    }

    // Each camera is polled only after more than kPicturePeriodS whole seconds. lastCollection
    // advances only when CollectData succeeds, so a failing camera is tried again on every pass.
    const std::int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    struct Slot {
        CameraData* data;
        const char* topic;
    };
    for (const Slot& slot : {Slot{&environmentPicture, MqttTopics::ImageEnvironmentTopic},
                             Slot{&workareaPicture, MqttTopics::ImageWorkareaTopic}}) {
        std::vector<std::uint8_t> picture;
        bool publish = false;
        {
            // The camera is polled under settingsMutex, which SetCameraEnvironment and
            // SetCameraWorkarea also take. When no image is held, the picture stays empty and an
            // empty payload is still published.
            std::lock_guard<std::mutex> guard(settingsMutex);
            if (seconds > slot.data->lastCollection + kPicturePeriodS && slot.data->CollectData()) {
                slot.data->lastCollection = seconds;
                publish = true;
                if (slot.data->HasImage()) picture = slot.data->GetPicture();
            }
        }
        if (publish) {
            std::lock_guard<std::recursive_mutex> guard(lock);
            // Uses PublishMessage because the payload is bytes. It returns -1 if the link dropped
            // after the check above.
            PublishMessage(topicBase + slot.topic, picture.data(), static_cast<unsigned>(picture.size()), 0, false);
        }
    }
}

// ------------------------------------------------------------------ callback members

void MqttClient::OnConnect() {
    Log()->add("MQTT-Client: Connected");
    // Both flags are atomics with sequential ordering, and pending is stored first. An updater
    // that sees connected therefore also sees pending and sends the basic data first.
    basicDataPending.store(true);
    connected.store(true);
    // The library holds its own lock here: publishing (our lock, then the library's) and the
    // change callback happen on the updater and the notifier instead.
    {
        // Same handshake as in Stop: setting the flag under sleepMutex makes sure the sleeping
        // updater sees it.
        std::lock_guard<std::mutex> guard(sleepMutex);
        wakeUpdater.store(true);
    }
    sleepWake.notify_all();
    NotifyChanged();
}

void MqttClient::OnConnectFailure(const std::string& why) {
    Log()->add("MQTT-Client: Connect failed" + why);
    // clientCreated stays set, so the next Connect runs Disconnect and DestroyHandle on this
    // handle before creating another.
    connected.store(false);
}

void MqttClient::OnDisconnect() {
    // Clearing the flag ends the wait in DestroyHandle.
    disconnectPending.store(false);
    Log()->add("MQTT-Client: Disconnected");
    NotifyChanged();
}

void MqttClient::OnDisconnectFailure(const std::string& why) {
    disconnectPending.store(false);
    Log()->add("MQTT-Client: Disconnect failed" + why);
    NotifyChanged();
}

void MqttClient::OnConnectionLost(const std::string& why) {
    Log()->add("MQTT-Client: Connection lost" + why);
    // The handle is kept. The updater sees connected false, starts its retry timer and later calls
    // Connect, which replaces the handle.
    connected.store(false);
    NotifyChanged();
}

void MqttClient::OnSendFailure(const std::string& why) { Log()->add("MQTT-Client: Send failed" + why); }

int MqttClient::OnMessageReceived(char* topicName, MQTTAsync_message* message) {
    // Nothing is subscribed; whatever arrives is released and dropped.
    if (message != nullptr) MQTTAsync_freeMessage(&message);
    if (topicName != nullptr) MQTTAsync_free(topicName);
    return 1;
}

void MqttClient::OnMessageDelivered(MQTTAsync_token token) {
    // A ring of recent tokens. The counter wraps modulo the ring size, so with N slots the N+1th
    // delivery overwrites the first.
    const unsigned slot = deliveredNext.fetch_add(1) % deliveredTokens.size();
    deliveredTokens[slot].store(token);
    int expected = token;
    // Clears pendingToken only if it holds this very token, so deliveries of other messages do not
    // end a wait.
    pendingToken.compare_exchange_strong(expected, -1);
}

bool MqttClient::WaitDelivered(int token) {
    // Each caller, Close or Disconnect, holds the recursive lock, so only one wait uses
    // pendingToken at a time.
    if (token == -1) return true;  // not connected: nothing was sent
    if (token == 0) return false;  // the send failed (logged)
    pendingToken.store(token);
    bool delivered = false;
    // Makes 21 checks, the first at once and then 20 more 50 ms apart, about 1 s in all. The ring
    // also catches a delivery that arrived before pendingToken was set.
    for (int i = 0; i <= 20 && !delivered; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        delivered = pendingToken.load() == -1 || WasDelivered(token);
    }
    // Resetting to -1 keeps a late delivery from matching a wait that has already ended.
    pendingToken.store(-1);
    return delivered;
}

bool MqttClient::WasDelivered(int token) const {
    // A token counts as delivered only while it is still in the ring.
    for (const auto& delivered : deliveredTokens) {
        if (delivered.load() == token) return true;
    }
    return false;
}

}  // namespace Cloud

/*
 * Holds a camera's latest image and turns it into an encoded payload on a background thread.
 * SetImage raises newImage under imageMutex, and the encoder thread checks it every 50 ms. The
 * thread takes the image, encodes it outside that lock and publishes the bytes under payloadMutex
 * for GetEncodedPayload and GetEncodedImage. encodingMutex serialises StartEncoding and
 * StopEncoding, and the destructor stops the thread because it runs on this object.
 */
#include "vision/CameraInterface.h"

#include "core/LogSingleton.h"
#include "core/StringHelper.h"
#include "vision/Imaging.h"
#include "core/ThreadName.h"

#include <chrono>
#include <utility>
#include <vector>

namespace Camera {

std::string toLower(const std::string& text) { return StringHelper::ToLower(text); }

XmlNumber::FileNumbers ProjectNumbers() { return XmlNumber::FileNumbers("Project", "project file", "5 .prj not valid"); }

CameraInterface::CameraInterface(std::string typeId, std::string name)
    : typeId(std::move(typeId)), name(std::move(name)) {}

CameraInterface::~CameraInterface() { StopEncoding(); }

// Statuses 0, 1 and 2 have names; any other value, negatives included, reads as ERROR.
std::string CameraInterface::GetStatusString() const {
    switch (GetStatus()) {
        case 0:
            return "INACTIVE";
        case 1:
            return "NOTCONNECTED";
        case 2:
            return "CONNECTED";
        default:
            return "ERROR";
    }
}

void CameraInterface::SetImage(std::shared_ptr<const Imaging::Image> next) {
    std::lock_guard<std::mutex> lock(imageMutex);
    // Only a different pointer marks a new image, so setting the same image again, or a second
    // null, does not start another encode.
    if (next != image) {
        image = std::move(next);
        newImage = true;
    }
}

std::shared_ptr<const Imaging::Image> CameraInterface::GetImage() const {
    std::lock_guard<std::mutex> lock(imageMutex);
    return image;
}

std::shared_ptr<const std::string> CameraInterface::GetEncodedPayload() const {
    std::lock_guard<std::mutex> lock(payloadMutex);
    return encoded;
}

std::size_t CameraInterface::GetEncodedImage(std::stringstream& out) const {
    const std::shared_ptr<const std::string> payload = GetEncodedPayload();
    // Before the first successful encode there is no payload, so nothing is written and 0 is
    // returned.
    if (!payload) return 0;
    out << *payload;
    return payload->size();
}

void CameraInterface::StartEncoding() {
    std::lock_guard<std::mutex> lock(encodingMutex);
    // A joinable thread whose run flag is still set is already encoding. One whose flag was
    // cleared ended by itself after an exception and must be joined before the handle is reused.
    if (encodingThread.joinable()) {
        if (encodingRun.load()) return;
        encodingThread.join();
    }
    encodingRun.store(true);
    encodingThread = std::thread(&CameraInterface::EncodingThread, this);
}

void CameraInterface::StopEncoding() {
    std::lock_guard<std::mutex> lock(encodingMutex);
    encodingRun.store(false);
    if (encodingThread.joinable()) encodingThread.join();
}

void CameraInterface::EncodingThread() {
    NameThisThread("CameraEncoder");
    try {
        while (encodingRun.load()) {
            CheckEncodeHVPImage();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (const std::exception& e) {
        LogSingleton::instance()->addError("Camera '" + name + "': encoding stopped: " + e.what());
    } catch (...) {
        LogSingleton::instance()->addError("Camera '" + name + "': encoding stopped");
    }
    // Cleared on the way out so StartEncoding knows a finished thread needs joining.
    encodingRun.store(false);
}

void CameraInterface::CheckEncodeHVPImage() {
    std::shared_ptr<const Imaging::Image> toEncode;
    {
        std::lock_guard<std::mutex> lock(imageMutex);
        if (!newImage) return;
        newImage = false;
        toEncode = image;
    }
    // Encoded outside the image lock: the camera thread never waits for the encoder.
    EncodeHVPImage(toEncode);
    // Set even when the image was null or encoded to nothing and the older payload was kept.
    newEncodedImage.store(true);
}

void CameraInterface::EncodeHVPImage(const std::shared_ptr<const Imaging::Image>& toEncode) {
    if (!toEncode) return;  // the previous payload stays and is offered again
    std::vector<char> buffer;
    toEncode->EncodeHVP(buffer, true);
    if (buffer.empty()) return;
    auto payload = std::make_shared<const std::string>(buffer.data(), buffer.size());
    std::lock_guard<std::mutex> lock(payloadMutex);
    encoded = std::move(payload);
}

}  // namespace Camera

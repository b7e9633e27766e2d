#include "collectors/devices.h"

#include "collectors/listed_name.h"

namespace {

constexpr char kListUnavailableFragment[] = "{\"drivers\":{\"error_count\":null},\"devices\":[]}";

// Devices listed even without a problem: network, sound and video, display, disks. The class
// name must match exactly, letter case included.
bool is_key_class(std::u16string_view class_name) {
    for (std::u16string_view key : {u"Net", u"MEDIA", u"Display", u"DiskDrive"}) {
        if (text_equals(class_name, key)) return true;
    }
    return false;
}

}  // namespace

JsonFragment devices_fragment(const DeviceWalk& walk) {
    Utf8String list = "[";
    uint32_t listed = 0;
    uint32_t problems = 0;
    uint32_t status_failures = 0;
    uint32_t walked = 0;
    const DeviceWalkEnd end = walk([&](const DeviceEntry& device) {
        if (walked >= kMaxWalkedDevices) return false;
        const bool status_read = device.status.has_value();
        const bool has_problem = status_read && (device.status->status & kDevNodeHasProblem) != 0;
        if (listed < kMaxListedDevices) {
            const WideString class_name = listed_name(device.class_name);
            if (has_problem || is_key_class(class_name)) {
                const WideString name =
                    device.read_description ? listed_name(device.read_description()) : WideString();
                if (listed > 0) list += ',';
                list += "{\"name\":";
                list += json_quote_or_null(name);
                list += ",\"class\":";
                list += json_quote_or_null(class_name);
                list += ",\"problem_code\":";
                if (!status_read) {
                    list += "null";
                } else {
                    list += format_uint(has_problem ? device.status->problem : uint32_t{0});
                }
                list += '}';
                ++listed;
            }
        }
        if (has_problem) ++problems;
        if (!status_read) ++status_failures;
        ++walked;
        // The cap ends the walk without asking for the next device, so the end of the list
        // is never seen and the walk counts as incomplete.
        return walked < kMaxWalkedDevices;
    });
    if (end == DeviceWalkEnd::ListUnavailable) return kListUnavailableFragment;
    list += ']';

    const bool complete = end == DeviceWalkEnd::EndOfList && status_failures == 0;
    JsonFragment out = "{\"drivers\":{\"error_count\":";
    out += complete ? format_uint(problems) : Utf8String("null");
    out += ",\"observed_errors\":";
    out += format_uint(problems);
    out += ",\"device_count\":";
    out += format_uint(walked);
    out += ",\"complete\":";
    out += complete ? "true" : "false";
    out += "},\"devices\":";
    out += list;
    out += '}';
    return out;
}

JsonFragment collect_devices() {
    return devices_fragment(walk_present_devices);
}

#include "collectors/startup.h"

#include "collectors/system_identity.h"
#include "platform/system_info.h"

JsonFragment startup_fragment(uint16_t native_architecture, const StartupKeyReader& read) {
    // A 32-bit program registered on a 64-bit machine lands in the 32-bit view.
    const bool has_32_bit_view = architecture_text(native_architecture) != "x86";
    uint32_t total = 0;
    bool complete = true;
    for (const char16_t* path : {kRunKeyPath, kRunOnceKeyPath}) {
        for (StartupView view :
             {StartupView::Machine64, StartupView::Machine32, StartupView::User}) {
            if (view == StartupView::Machine32 && !has_32_bit_view) continue;
            const KeyRead key = read(path, view);
            switch (key.outcome) {
                case KeyReadOutcome::Counted:
                    total += key.value_count;
                    break;
                case KeyReadOutcome::NotFound:
                    break;
                case KeyReadOutcome::OpenFailed:
                case KeyReadOutcome::CountFailed:
                    complete = false;
                    break;
            }
        }
    }
    JsonFragment out = "{\"startup\":{\"registry_entries\":";
    out += format_uint(total);
    out += ",\"registry_complete\":";
    out += complete ? "true" : "false";
    out += ",\"scheduled_tasks_checked\":false,\"folders_checked\":false}}";
    return out;
}

JsonFragment collect_startup() {
    return startup_fragment(read_native_architecture(), read_startup_key);
}

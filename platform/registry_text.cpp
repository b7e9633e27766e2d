#include "platform/registry_text.h"

WideString registry_text_from_query(int32_t query_result, uint32_t type, RegistryBuffer buffer,
                                    uint32_t size_written) {
    if (query_result != 0) return {};
    if (type != kRegistryTypeString && type != kRegistryTypeExpandString) return {};
    if (size_written > kRegistryBufferBytes) return {};
    buffer.back() = 0;
    size_t length = 0;
    while (buffer[length] != 0) ++length;
    return WideString(buffer.data(), length);
}

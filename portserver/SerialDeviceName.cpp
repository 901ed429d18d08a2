#include "portserver/SerialDeviceName.h"
#include <cstdio>
#include <cstring>

int32_t SerialPortNumber(const char* settings)
{
    const char* colon = std::strchr(settings, ':');
    if (!colon)
        return 1;
    const char* first = colon;
    while (first > settings && first[-1] >= '0' && first[-1] <= '9')
        --first;
    if (first == colon)
        return 1;
    constexpr int32_t kLargest = 999999999;
    int32_t number = 0;
    for (const char* p = first; p < colon; ++p)
        number = number > (kLargest - 9) / 10 ? kLargest : number * 10 + (*p - '0');
    return number;
}

void SerialDeviceName(const char* settings, char* out, size_t size)
{
    if (size == 0)
        return;
    std::snprintf(out, size, "//./COM%d", static_cast<int>(SerialPortNumber(settings)));
}

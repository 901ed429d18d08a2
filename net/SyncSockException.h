#pragma once

// The socket layer's only failure report: a finished "Error (<where>): <text>" line.
// Not derived from std::exception; thrown by value and copied byte for byte.
class CSyncSockException {
public:
    CSyncSockException(const char* where, const char* text);
    const char* GetMessage() const { return m_message; }

private:
    char m_message[256];
};

// The text for a Winsock error number; "Неизвестная ошибка." for numbers not in the table.
const char* GetSockErrorText(int code);

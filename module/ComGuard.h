#pragma once
// Every method that COM or the host calls runs its body through ComGuard: an exception must
// never cross the COM boundary (it would unwind through the caller's frames or end the
// process), so whatever escapes the body becomes an HRESULT here, in one place.
#include <windows.h>
#include <new>

template <class Body>
HRESULT ComGuard(Body&& body, HRESULT onException = E_FAIL) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return onException;
    }
}

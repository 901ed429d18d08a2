#pragma once
// The add-in object the host creates: IInitDone binds it to the host's connection,
// IMorvikAddIn (dual) carries Continue, the host's acknowledgement of one barcode event.
#include <windows.h>
#include "addin/HostInterfaces.h"
#include "module/ComObject.h"
#include "module/DispatchImpl.h"
#include "module/Morvik_h.h"

class CMorvikAddIn : public IInitDone,
                     public CDispatchImpl<IMorvikAddIn, &IID_IMorvikAddIn, &LIBID_MORVIKLib> {
public:
    static const TInterfaceEntry<CMorvikAddIn> Interfaces[3];

    CMorvikAddIn();

    // IInitDone
    HRESULT STDMETHODCALLTYPE Init(IDispatch* connection) override;
    HRESULT STDMETHODCALLTYPE Done() override;
    HRESULT STDMETHODCALLTYPE GetInfo(SAFEARRAY** info) override;
    // IMorvikAddIn
    HRESULT STDMETHODCALLTYPE Continue() override;

protected:
    ~CMorvikAddIn();

private:
    static void ProbeConnection(IDispatch* connection);
    static HRESULT TakeHostInterfaces(IDispatch* connection);
    static HRESULT StartClient();
};

// The instance creator of the class table.
HRESULT CreateMorvikAddIn(IUnknown* outer, REFIID riid, void** out);

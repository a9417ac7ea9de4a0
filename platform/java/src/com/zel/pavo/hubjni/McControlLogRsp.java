package com.zel.pavo.hubjni;

import com.zel.pavo.util.PvRsrcHandle;

/** The control log of a resource. */
public class McControlLogRsp {
    public final McErrNum error;
    public final PvRsrcHandle handle;
    public final McControlLogEntry[] entries;

    public McControlLogRsp(McErrNum error, PvRsrcHandle handle, McControlLogEntry[] entries) {
        this.error = error;
        this.handle = handle;
        this.entries = entries;
    }
}

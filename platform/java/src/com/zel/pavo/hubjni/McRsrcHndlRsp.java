package com.zel.pavo.hubjni;

import com.zel.pavo.util.PvRsrcHandle;

/** An answer that names one resource. */
public class McRsrcHndlRsp {
    public final McErrNum error;
    public final PvRsrcHandle handle;

    public McRsrcHndlRsp(McErrNum error, PvRsrcHandle handle) {
        this.error = error;
        this.handle = handle;
    }
}

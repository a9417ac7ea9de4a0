package com.zel.pavo.hubjni;

import com.zel.pavo.util.PvRsrcHandle;

/** The attributes of a resource that were not set. */
public class McSetRsp {
    public final McErrNum error;
    public final PvRsrcHandle handle;
    public final McErrorAttr[] errors;

    public McSetRsp(McErrNum error, PvRsrcHandle handle, McErrorAttr[] errors) {
        this.error = error;
        this.handle = handle;
        this.errors = errors;
    }
}

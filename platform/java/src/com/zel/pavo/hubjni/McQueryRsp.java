package com.zel.pavo.hubjni;

import com.zel.pavo.util.PvRsrcHandle;

/** The attributes of one resource. */
public class McQueryRsp {
    public final McErrNum error;
    public final PvRsrcHandle handle;
    public final McAttribute[] attributes;

    public McQueryRsp(McErrNum error, PvRsrcHandle handle, McAttribute[] attributes) {
        this.error = error;
        this.handle = handle;
        this.attributes = attributes;
    }
}

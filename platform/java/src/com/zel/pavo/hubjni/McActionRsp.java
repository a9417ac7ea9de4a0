package com.zel.pavo.hubjni;

import com.zel.pavo.util.PvRsrcHandle;
import com.zel.pavo.util.PvStructuredData;

/** The answer of a resource action. */
public class McActionRsp {
    public final McErrNum error;
    public final PvRsrcHandle handle;
    public final PvStructuredData[] data;

    public McActionRsp(McErrNum error, PvRsrcHandle handle, PvStructuredData[] data) {
        this.error = error;
        this.handle = handle;
        this.data = data;
    }
}

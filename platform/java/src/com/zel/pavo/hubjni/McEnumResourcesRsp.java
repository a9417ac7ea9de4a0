package com.zel.pavo.hubjni;

import com.zel.pavo.util.PvRsrcHandle;

/** The resources of a class that match a selection. */
public class McEnumResourcesRsp {
    public final McErrNum error;
    public final String className;
    public final PvRsrcHandle[] handles;

    public McEnumResourcesRsp(McErrNum error, String className, PvRsrcHandle[] handles) {
        this.error = error;
        this.className = className;
        this.handles = handles;
    }
}

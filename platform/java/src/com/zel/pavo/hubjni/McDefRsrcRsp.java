package com.zel.pavo.hubjni;

import com.zel.pavo.util.PvRsrcHandle;

/** The answer to the definition of a resource. It is a McRsrcHndlRsp, the class its callback declares. */
public class McDefRsrcRsp extends McRsrcHndlRsp {
    public final String className;

    public McDefRsrcRsp(McErrNum error, String className, PvRsrcHandle handle) {
        super(error, handle);
        this.className = className;
    }
}

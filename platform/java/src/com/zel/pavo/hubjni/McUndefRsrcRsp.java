package com.zel.pavo.hubjni;

import com.zel.pavo.util.PvRsrcHandle;

/** The answer to the removal of a resource. It is a McRsrcHndlRsp, the class its callback declares. */
public class McUndefRsrcRsp extends McRsrcHndlRsp {
    public final String className;

    public McUndefRsrcRsp(McErrNum error, String className, PvRsrcHandle handle) {
        super(error, handle);
        this.className = className;
    }
}

package com.zel.pavo.hubjni;

import com.zel.pavo.util.PvStructuredData;

/** The answer of a class action. */
public class McClassActionRsp {
    public final McErrNum error;
    public final String className;
    public final PvStructuredData[] data;

    public McClassActionRsp(McErrNum error, String className, PvStructuredData[] data) {
        this.error = error;
        this.className = className;
        this.data = data;
    }
}

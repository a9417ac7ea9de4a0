package com.zel.pavo.hubjni;

/** An answer that names one class. */
public class McClassNameRsp {
    public final McErrNum error;
    public final String className;

    public McClassNameRsp(McErrNum error, String className) {
        this.error = error;
        this.className = className;
    }
}

package com.zel.pavo.hubjni;

/** The attributes of a resource class. */
public class McClassQueryRsp {
    public final McErrNum error;
    public final String className;
    public final McAttribute[] attributes;

    public McClassQueryRsp(McErrNum error, String className, McAttribute[] attributes) {
        this.error = error;
        this.className = className;
        this.attributes = attributes;
    }
}

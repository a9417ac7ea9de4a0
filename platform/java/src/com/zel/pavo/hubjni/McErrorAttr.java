package com.zel.pavo.hubjni;

/** Why one attribute was not set. */
public class McErrorAttr {
    private final McErrNum error;
    private final String name;

    public McErrorAttr(McErrNum error, String name) {
        this.error = error;
        this.name = name;
    }

    public McErrNum getError() { return error; }

    public String getName() { return name; }
}

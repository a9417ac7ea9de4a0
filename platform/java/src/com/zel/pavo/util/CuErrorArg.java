package com.zel.pavo.util;

/** One message argument: its type and its value object. */
public class CuErrorArg {
    private final int type;
    private final Object value;

    public CuErrorArg(int type, Object value) {
        this.type = type;
        this.value = value;
    }

    public int getType() { return type; }

    public Object getValue() { return value; }
}

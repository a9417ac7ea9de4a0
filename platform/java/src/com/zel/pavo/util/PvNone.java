package com.zel.pavo.util;

public class PvNone extends PvDataType {
    public PvNone() {}

    public int getType() { return 1; }

    public boolean equals(Object o) { return o instanceof PvNone; }

    public int hashCode() { return 1; }
}

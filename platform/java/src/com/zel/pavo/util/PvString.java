package com.zel.pavo.util;

public class PvString extends PvDataType {
    private final String data;

    public PvString(String data) { this.data = data; }

    public int getType() { return 8; }

    public String getData() { return data; }

    public boolean equals(Object o) {
        return o instanceof PvString && java.util.Objects.equals(((PvString) o).data, data);
    }

    public int hashCode() { return java.util.Objects.hashCode(data); }

    public String toString() { return "PvString(" + data + ")"; }
}

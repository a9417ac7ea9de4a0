package com.zel.pavo.util;

/** An array of strings, binaries, resource handles or structured data (types 19 to 22). */
public class PvArray extends PvDataType {
    private final int type;
    private final PvDataType[] data;

    public PvArray(int type, PvDataType[] data) {
        this.type = type;
        this.data = data;
    }

    public int getType() { return type; }

    public PvDataType[] getData() { return data; }

    public boolean equals(Object o) {
        return o instanceof PvArray && ((PvArray) o).type == type
            && java.util.Arrays.equals(((PvArray) o).data, data);
    }

    public int hashCode() { return java.util.Arrays.hashCode(data) + type; }

    public String toString() { return "PvArray(" + type + ")" + java.util.Arrays.toString(data); }
}

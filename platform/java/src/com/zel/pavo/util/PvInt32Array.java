package com.zel.pavo.util;

public class PvInt32Array extends PvDataType {
    private final int[] data;

    public PvInt32Array(int[] data) { this.data = data; }

    public int getType() { return 13; }

    public int[] getJniData() { return data; }

    public boolean equals(Object o) {
        return o instanceof PvInt32Array && java.util.Arrays.equals(((PvInt32Array) o).data, data);
    }

    public int hashCode() { return java.util.Arrays.hashCode(data); }

    public String toString() { return "PvInt32Array" + java.util.Arrays.toString(data); }
}

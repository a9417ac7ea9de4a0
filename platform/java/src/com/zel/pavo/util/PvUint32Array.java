package com.zel.pavo.util;

public class PvUint32Array extends PvDataType {
    private final int[] data;

    public PvUint32Array(int[] data) { this.data = data; }

    public int getType() { return 14; }

    public int[] getJniData() { return data; }

    public boolean equals(Object o) {
        return o instanceof PvUint32Array && java.util.Arrays.equals(((PvUint32Array) o).data, data);
    }

    public int hashCode() { return java.util.Arrays.hashCode(data); }

    public String toString() { return "PvUint32Array" + java.util.Arrays.toString(data); }
}

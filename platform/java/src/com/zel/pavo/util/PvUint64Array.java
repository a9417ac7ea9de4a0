package com.zel.pavo.util;

public class PvUint64Array extends PvDataType {
    private final long[] data;

    public PvUint64Array(long[] data) { this.data = data; }

    public int getType() { return 16; }

    public long[] getJniData() { return data; }

    public boolean equals(Object o) {
        return o instanceof PvUint64Array && java.util.Arrays.equals(((PvUint64Array) o).data, data);
    }

    public int hashCode() { return java.util.Arrays.hashCode(data); }

    public String toString() { return "PvUint64Array" + java.util.Arrays.toString(data); }
}

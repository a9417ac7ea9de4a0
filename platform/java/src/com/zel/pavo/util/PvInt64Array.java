package com.zel.pavo.util;

public class PvInt64Array extends PvDataType {
    private final long[] data;

    public PvInt64Array(long[] data) { this.data = data; }

    public int getType() { return 15; }

    public long[] getJniData() { return data; }

    public boolean equals(Object o) {
        return o instanceof PvInt64Array && java.util.Arrays.equals(((PvInt64Array) o).data, data);
    }

    public int hashCode() { return java.util.Arrays.hashCode(data); }

    public String toString() { return "PvInt64Array" + java.util.Arrays.toString(data); }
}

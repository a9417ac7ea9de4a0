package com.zel.pavo.util;

public class PvStructuredData extends PvDataType {
    private final PvDataType[] data;

    public PvStructuredData(PvDataType[] data) { this.data = data; }

    public int getType() { return 11; }

    public PvDataType[] getData() { return data; }

    public boolean equals(Object o) {
        return o instanceof PvStructuredData
            && java.util.Arrays.equals(((PvStructuredData) o).data, data);
    }

    public int hashCode() { return java.util.Arrays.hashCode(data); }

    public String toString() { return "PvStructuredData" + java.util.Arrays.toString(data); }
}

package com.zel.pavo.util;

public class PvBinary extends PvDataType {
    private final byte[] data;

    public PvBinary(byte[] data) { this.data = data; }

    public int getType() { return 9; }

    public byte[] getData() { return data; }

    public boolean equals(Object o) {
        return o instanceof PvBinary && java.util.Arrays.equals(((PvBinary) o).data, data);
    }

    public int hashCode() { return java.util.Arrays.hashCode(data); }

    public String toString() { return "PvBinary" + java.util.Arrays.toString(data); }
}

<?xml version="1.0" encoding="UTF-8"?>
<!-- One CSV row per JDF node of a ticket; the process steps of a node are counted with
     EXSLT str:tokenize, which the usual command-line tool offers as well. -->
<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:jdf="http://www.CIP4.org/JDFSchema_1_1"
    xmlns:str="http://exslt.org/strings"
    extension-element-prefixes="str">
  <xsl:output method="text" encoding="UTF-8"/>
  <xsl:template match="/">
    <xsl:text>ID;Type;Types;Steps;Status&#10;</xsl:text>
    <xsl:for-each select="//jdf:JDF">
      <xsl:value-of select="concat(@ID, ';', @Type, ';', @Types, ';',
                                   count(str:tokenize(@Types, ' ')), ';', @Status)"/>
      <xsl:text>&#10;</xsl:text>
    </xsl:for-each>
  </xsl:template>
</xsl:stylesheet>

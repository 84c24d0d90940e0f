<?xml version="1.0" encoding="UTF-8"?>
<!-- An XML result in ISO-8859-1: the declaration and the bytes follow xsl:output. -->
<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:jdf="http://www.CIP4.org/JDFSchema_1_1"
    exclude-result-prefixes="jdf">
  <xsl:output method="xml" encoding="ISO-8859-1" indent="no"/>
  <xsl:template match="/jdf:JDF">
    <Auftrag Nummer="{@JobID}">Bogen für <xsl:value-of select="jdf:CustomerInfo/@CustomerJobName"/></Auftrag>
  </xsl:template>
</xsl:stylesheet>
